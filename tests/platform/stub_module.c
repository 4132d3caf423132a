/* A module of the loader's tests: two functions to resolve, beside the build's stamp. */
int mm_stub_answer(void) { return 42; }
double mm_stub_half(double x) { return x / 2; }
