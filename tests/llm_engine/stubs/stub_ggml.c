/* Stand-ins for the ggml libraries of an engine folder: each call is appended, by name, to the
   file that MM_STUB_LOG names, so a test can tell what the binding called. */
#include <stdio.h>
#include <stdlib.h>

static void note(const char* what, const char* arg) {
  const char* path = getenv("MM_STUB_LOG");
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s %s%s\n", STUB_NAME, what, arg ? arg : "");
  fclose(f);
}

void ggml_log_set(void* callback, void* user_data) {
  (void)callback;
  (void)user_data;
  note("ggml_log_set", NULL);
}

#ifndef STUB_BASE
void ggml_backend_load_all_from_path(const char* dir) {
  note("ggml_backend_load_all_from_path ", dir);
}
#endif
