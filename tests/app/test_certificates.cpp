/*
 * Builds a small PKI for TLS tests by running the openssl program inside a given folder.
 * make_test_certificates first writes its own config file. OpensslRunner then issues two
 * self-signed CAs and three server certificates, each appending its output to one shared log so
 * that a failure can report what openssl printed. The server steps read the CA files, so the order
 * of the array initialiser matters. Every step runs even after one fails, and the first failure in
 * order is returned.
 */
#include "test_certificates.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace qv::test {
namespace {

// Written to a file of its own so that the machine's openssl.cnf plays no part.
constexpr const char* kOpensslConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[loopback_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
[other_host_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:elsewhere.invalid
)";

class OpensslRunner {
public:
    // The config and log are fixed file names inside the folder; the config must exist before any
    // run.
    explicit OpensslRunner(std::filesystem::path folder)
        : folder_(std::move(folder)), config_(folder_ / "pki.cnf"), log_(folder_ / "openssl.log") {}

    const std::filesystem::path& config() const { return config_; }

    // Runs `openssl <arguments>` inside the folder; paths in the arguments are plain file names.
    std::optional<std::string> run(const std::string& arguments) const {
        // Changing into the folder lets arguments use bare file names; output and errors are
        // appended, so the log keeps every earlier step.
        const std::string command =
            "cd '" + folder_.string() + "' && openssl " + arguments + " >>'" + log_.string() + "' 2>&1";
        if (std::system(command.c_str()) == 0) return std::nullopt;
        // On failure the whole log is returned, including the output of earlier successful steps.
        std::ifstream in(log_);
        std::ostringstream text;
        text << in.rdbuf();
        return "openssl " + arguments + " failed:\n" + text.str();
    }

    std::optional<std::string> make_ca(const std::string& name, const std::string& common_name) const {
        // -nodes leaves the key unencrypted so signing needs no passphrase; the CA takes its
        // extensions from the ca_ext section.
        return run("req -x509 -config pki.cnf -extensions ca_ext -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                   " -days 2 -keyout " + name + ".key -out " + name + ".pem -subj '/CN=" + common_name + "'");
    }

    std::optional<std::string> make_server(const std::string& name, const std::string& ca, const std::string& extensions,
                                           const std::string& common_name, int serial) const {
        // First a request with a fresh P-256 key, then signing it with the named CA's files,
        // taking extensions such as the subject alternative name from the given config section.
        if (auto failure = run("req -new -config pki.cnf -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                               name + ".key -out " + name + ".csr -subj '/CN=" + common_name + "'")) {
            return failure;
        }
        // Each certificate gets its own serial (1001 to 1003), so the CA never issues two with the
        // same one.
        return run("x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -set_serial " +
                   std::to_string(serial) + " -days 2 -extfile pki.cnf -extensions " + extensions + " -out " + name + ".pem");
    }

    // Builds paths by name only and does not check that the files exist.
    TlsIdentity identity(const std::string& name) const { return {folder_ / (name + ".pem"), folder_ / (name + ".key")}; }

private:
    std::filesystem::path folder_;
    std::filesystem::path config_;
    std::filesystem::path log_;
};

}  // namespace

std::variant<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& folder) {
    OpensslRunner openssl(folder);
    // Written before any openssl call, since every step reads pki.cnf.
    std::ofstream(openssl.config()) << kOpensslConfig;
    const std::optional<std::string> steps[] = {
        openssl.make_ca("trusted-ca", "Loopback Test CA"),
        openssl.make_ca("untrusted-ca", "Unknown Test CA"),
        openssl.make_server("loopback", "trusted-ca", "loopback_ext", "127.0.0.1", 1001),
        openssl.make_server("other-host", "trusted-ca", "other_host_ext", "elsewhere.invalid", 1002),
        openssl.make_server("untrusted", "untrusted-ca", "loopback_ext", "127.0.0.1", 1003),
    };
    // Failures are checked only after all five steps have run, and the first one in order wins.
    for (const auto& failure : steps) {
        if (failure) return *failure;
    }
    return TestCertificates{
        .trusted_ca = folder / "trusted-ca.pem",
        .loopback = openssl.identity("loopback"),
        .other_host = openssl.identity("other-host"),
        .untrusted = openssl.identity("untrusted"),
    };
}

}  // namespace qv::test
