/*
 * Builds and holds a DTLS identity. generate() makes a P-256 key and a self-signed certificate.
 * fromPem() loads a certificate and key from PEM text and requires them to match. Both hand
 * ownership of the OpenSSL objects to a Certificate, which frees them in its destructor. The
 * constructor computes the fingerprint once, so fingerprint() only returns a stored string. The
 * free functions format a SHA-256 digest as colon-separated upper-case hex and bring a received
 * fingerprint into that same form, so the two can be compared as plain strings.
 */
#include "rtc/certificate.h"

#include <cctype>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace rtc {

namespace {

constexpr long kValidBeforeNowSeconds = 24 * 3600; // tolerate a peer whose clock runs behind
constexpr long kValidForSeconds = 30L * 24 * 3600; // a certificate lives as long as its peer
// Digest length in bytes. Both functions below reject any other length, and the text form has 32 *
// 3 - 1 = 95 characters.
constexpr size_t kSha256Size = 32;

// Copies the whole content of a memory BIO into a string. An empty BIO yields an empty string,
// which the PEM getters then return unchanged.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

} // namespace

std::shared_ptr<Certificate> Certificate::generate(const std::string& commonName) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        return nullptr;
    X509* x509 = X509_new();
    if (!x509) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    // The serial number is these 8 random bytes read as one big-endian integer.
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F; // a positive serial number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    // ok carries failure down the chain, so each later step runs only if every earlier one
    // succeeded. The BIGNUM is freed whether or not the copy into the certificate worked.
    bool ok = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x509)) != nullptr;
    BN_free(number);
    // The subject name is also set as the issuer, which makes the certificate self-signed. Version
    // value 2 means X.509 v3, since the field counts from zero. Signing comes last because the
    // signature covers every field set before it.
    X509_NAME* name = X509_get_subject_name(x509);
    ok = ok && X509_set_version(x509, 2) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(x509), -kValidBeforeNowSeconds) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(x509), kValidForSeconds) != nullptr &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(x509, name) == 1 && X509_set_pubkey(x509, key) == 1 &&
         X509_sign(x509, key, EVP_sha256()) > 0;
    // Neither object has an owner yet, so both are freed here on any failure.
    if (!ok) {
        X509_free(x509);
        EVP_PKEY_free(key);
        return nullptr;
    }
    // The constructor is private, so std::make_shared cannot reach it. From here on the
    // Certificate owns x509 and key.
    return std::shared_ptr<Certificate>(new Certificate(x509, key));
}

std::shared_ptr<Certificate> Certificate::fromPem(const std::string& certificatePem,
                                                  const std::string& keyPem) {
    // Each PEM text is read through a read-only memory BIO over the string's bytes. A BIO that
    // could not be created leaves its object null, and the check below turns that into nullptr.
    BIO* certBio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    X509* x509 = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(certBio);
    BIO_free(keyBio);
    // X509_check_private_key fails when the key does not belong to the certificate's public key. A
    // returned Certificate therefore always holds a matching pair.
    if (!x509 || !key || X509_check_private_key(x509, key) != 1) {
        X509_free(x509);
        EVP_PKEY_free(key);
        return nullptr;
    }
    return std::shared_ptr<Certificate>(new Certificate(x509, key));
}

// Takes ownership of both pointers, which the destructor frees.
Certificate::Certificate(X509* x509, EVP_PKEY* key)
    : mX509(x509)
    , mKey(key)
    , mFingerprint(certificateFingerprint(x509)) {}

Certificate::~Certificate() {
    X509_free(mX509);
    EVP_PKEY_free(mKey);
}

std::string Certificate::certificatePem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio && PEM_write_bio_X509(bio, mX509) == 1)
        text = bioText(bio);
    BIO_free(bio);
    return text;
}

std::string Certificate::privateKeyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio && PEM_write_bio_PrivateKey(bio, mKey, nullptr, nullptr, 0, nullptr, nullptr) == 1)
        text = bioText(bio);
    BIO_free(bio);
    return text;
}

// Hashes the DER encoding with SHA-256 and writes each byte as two upper-case hex digits, with
// colons between bytes. For example, bytes 0xAB and 0x01 give "AB:01". A null certificate, a
// failed digest or a size other than 32 gives an empty string.
std::string certificateFingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &size) != 1 || size != kSha256Size)
        return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(size * 3);
    for (unsigned int i = 0; i < size; ++i) {
        if (i > 0)
            text += ':';
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

// Accepts exactly 95 characters, where each position with i % 3 == 2 is a colon and every other
// one a hex digit. For example, "ab:01:..." becomes "AB:01:...". The result starts filled with
// colons, so only the digit positions need writing.
std::optional<std::string> normalizeFingerprint(const std::string& text) {
    if (text.size() != kSha256Size * 3 - 1)
        return std::nullopt;
    std::string result(text.size(), ':');
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (i % 3 == 2) {
            if (c != ':')
                return std::nullopt;
        } else {
            if (!std::isxdigit(c))
                return std::nullopt;
            result[i] = static_cast<char>(std::toupper(c));
        }
    }
    return result;
}

} // namespace rtc
