/*
 * Wraps an OpenSSL EVP digest context so that the header needs no OpenSSL types: the constructor
 * starts the hash, Update feeds it and HexDigest finishes it.
 */
#include "internal/quendaldesktop/models/sha256.h"

#include <openssl/evp.h>

#include "internal/shared/core/hash.h"

namespace quendaldesktop::models {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &len);
  return core::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace quendaldesktop::models
