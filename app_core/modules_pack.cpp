// The libzip and OpenSSL functions models_download.cpp calls for the engine pack (its SHA-256
// digest, its unpacking), forwarded into libmm_pack.so (which needs libzip and libcrypto; the
// loader resolves through them). A new libzip or libcrypto call there needs its line here.
#include <openssl/evp.h>
#include <zip.h>

#include "app_core/modules.hpp"
#include "platform/module_forwarders.hpp"

// X(return type, name, parameters, arguments)
#define MM_PACK_FUNCTIONS(X)                                                                   \
  X(int, EVP_DigestFinal_ex, (EVP_MD_CTX * c, unsigned char* md, unsigned int* n), (c, md, n)) \
  X(int, EVP_DigestInit_ex, (EVP_MD_CTX * c, const EVP_MD* t, ENGINE* e), (c, t, e))           \
  X(int, EVP_DigestUpdate, (EVP_MD_CTX * c, const void* d, size_t n), (c, d, n))               \
  X(void, EVP_MD_CTX_free, (EVP_MD_CTX * c), (c))                                              \
  X(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())                                                   \
  X(const EVP_MD*, EVP_sha256, (void), ())                                                     \
  X(void, zip_discard, (zip_t * z), (z))                                                       \
  X(void, zip_error_fini, (zip_error_t * e), (e))                                              \
  X(void, zip_error_init_with_code, (zip_error_t * e, int code), (e, code))                    \
  X(const char*, zip_error_strerror, (zip_error_t * e), (e))                                   \
  X(int, zip_fclose, (zip_file_t * f), (f))                                                    \
  X(zip_t*, zip_fdopen, (int fd, int flags, int* err), (fd, flags, err))                       \
  X(int, zip_file_get_external_attributes,                                                     \
    (zip_t * z, zip_uint64_t i, zip_flags_t f, zip_uint8_t * os, zip_uint32_t * attr),         \
    (z, i, f, os, attr))                                                                       \
  X(const char*, zip_file_strerror, (zip_file_t * f), (f))                                     \
  X(zip_file_t*, zip_fopen_index, (zip_t * z, zip_uint64_t i, zip_flags_t f), (z, i, f))       \
  X(zip_int64_t, zip_fread, (zip_file_t * f, void* buf, zip_uint64_t n), (f, buf, n))          \
  X(const char*, zip_get_name, (zip_t * z, zip_uint64_t i, zip_flags_t f), (z, i, f))          \
  X(zip_int64_t, zip_get_num_entries, (zip_t * z, zip_flags_t f), (z, f))                      \
  X(const char*, zip_strerror, (zip_t * z), (z))

MM_MODULE_FORWARDERS(MM_PACK_FUNCTIONS, "the engine pack libraries (libzip, OpenSSL)",
                     "libmm_pack.so")

Status modules::load_pack() { return module().load(); }
