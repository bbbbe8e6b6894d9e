// A peer's DTLS identity (RFC 8827 section 6.5, RFC 8122): a fresh self-signed ECDSA P-256
// certificate and its SHA-256 fingerprint as the SDP's a=fingerprint carries it.
//
// Threads: immutable after creation; shared freely.
#pragma once

#include <memory>
#include <optional>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace rtc {

class Certificate {
public:
    // A new key pair and a certificate valid from a day ago for 30 days; nullptr when OpenSSL fails.
    static std::shared_ptr<Certificate> generate(const std::string& commonName = "quorvane");
    // From PEM texts (certificate, private key); nullptr when unreadable or when they do not match.
    static std::shared_ptr<Certificate> fromPem(const std::string& certificatePem, const std::string& keyPem);
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // Upper-case hexadecimal octets joined by colons, e.g. "AB:01:...".
    const std::string& fingerprint() const { return mFingerprint; }
    std::string certificatePem() const;
    std::string privateKeyPem() const;

    X509* x509() const { return mX509; }
    EVP_PKEY* privateKey() const { return mKey; }

private:
    Certificate(X509* x509, EVP_PKEY* key);

    X509* mX509;
    EVP_PKEY* mKey;
    std::string mFingerprint;
};

// SHA-256 of the certificate's DER encoding in the form above; empty on failure.
std::string certificateFingerprint(X509* certificate);
// Canonical form of a fingerprint from an SDP: upper case, colons kept; nullopt unless it is 32
// hexadecimal octets separated by colons.
std::optional<std::string> normalizeFingerprint(const std::string& text);

} // namespace rtc
