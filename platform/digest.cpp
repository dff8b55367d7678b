/*
 * Computes SHA-1 and SHA-256 through OpenSSL's EVP interface. The one-shot functions, the file
 * reader and the stream share one owning context, which is initialised on construction, updated
 * any number of times and finished once. A failed OpenSSL step surfaces as std::runtime_error.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quorin::platform {
namespace {

struct DigestContext {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  explicit DigestContext(const EVP_MD* md) {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("digest unavailable");
  }
  void update(const void* data, std::size_t size) {
    // Empty input skips the call, so a null pointer with size 0 never reaches OpenSSL.
    if (size != 0 && EVP_DigestUpdate(ctx.get(), data, size) != 1) throw std::runtime_error("digest failed");
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> finish() {
    std::array<std::uint8_t, N> out{};
    unsigned int written = 0;
    // N must equal the digest length of the algorithm given at construction, since OpenSSL writes
    // that many bytes before the length is compared.
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &written) != 1 || written != N)
      throw std::runtime_error("digest failed");
    return out;
  }
};

}  // namespace

Sha1 sha1(const void* data, std::size_t size) {
  DigestContext d(EVP_sha1());
  d.update(data, size);
  return d.finish<20>();
}

Sha256 sha256(const void* data, std::size_t size) {
  DigestContext d(EVP_sha256());
  d.update(data, size);
  return d.finish<32>();
}

Sha256 sha256_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  DigestContext d(EVP_sha256());
  std::vector<char> block(1 << 16);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read may fall short, so gcount gives the size: 70000 bytes arrive as 65536 and
    // 4464.
    d.update(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end also sets failbit, so only badbit marks a real read error.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return d.finish<32>();
}

struct Sha256Stream::Context : DigestContext {
  Context() : DigestContext(EVP_sha256()) {}
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {}
// Defined here because unique_ptr needs the complete Context to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, std::size_t size) { context_->update(data, size); }

Sha256 Sha256Stream::finish() { return context_->finish<32>(); }

}  // namespace quorin::platform
