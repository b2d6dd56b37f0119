#pragma once
// Certificates for loopback TLS tests, made at test time with the openssl program: a test CA that
// the client is told to trust, server certificates it issued, and one from a CA nobody trusts.

#include <filesystem>
#include <string>
#include <variant>

namespace qv::test {

struct TlsIdentity {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};

struct TestCertificates {
    std::filesystem::path trusted_ca;  // the CA certificate a client is given to trust
    TlsIdentity loopback;              // for 127.0.0.1 (IP SAN), issued by trusted_ca
    TlsIdentity other_host;            // for another host name only, issued by trusted_ca
    TlsIdentity untrusted;             // for 127.0.0.1, issued by a second CA that nothing trusts
};

// Writes everything into `folder`; on failure the text says which step failed and why.
std::variant<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& folder);

}  // namespace qv::test
