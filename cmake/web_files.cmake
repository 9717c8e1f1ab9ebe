# ombrix_embed_web(<target>)
#   Builds the browser page (the files of web/) into <target>, as a source
#   generated whenever one of the files changes, so that the executable needs
#   no files beside it.
function(ombrix_embed_web target)
  set(files "${PROJECT_SOURCE_DIR}/web/index.html" "${PROJECT_SOURCE_DIR}/web/app.js" "${PROJECT_SOURCE_DIR}/web/app.css"
      "${PROJECT_SOURCE_DIR}/web/save-worker.js" "${PROJECT_SOURCE_DIR}/web/qrcode.js"
      "${PROJECT_SOURCE_DIR}/web/qrcode.LICENSE.txt")
  list(JOIN files "|" inputs)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/web_files.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${output}" "-DINPUTS=${inputs}" -P "${PROJECT_SOURCE_DIR}/cmake/embed_web.cmake"
    DEPENDS ${files} "${PROJECT_SOURCE_DIR}/cmake/embed_web.cmake"
    COMMENT "Embedding the browser page"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
