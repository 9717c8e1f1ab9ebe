// Loaded with LD_PRELOAD into a server under test: the random source fails,
// as it may on a starved or broken system, so that a test can see what a
// request gets then.
extern "C" int RAND_bytes(unsigned char* /*buf*/, int /*num*/) { return 0; }
extern "C" int RAND_priv_bytes(unsigned char* /*buf*/, int /*num*/) { return 0; }
