// The online road against a real web server: a runtime published with
// `ravelkit-pack publish-runtime`, served by Debian's lighttpd over HTTPS on
// loopback with a certificate of the test's own, and an online package
// built with `ravelkit-pack build` that downloads, checks and installs it,
// then starts its updater.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/handles.h"
#include "packaging/signing.h"
#include "tests/e2e/installfixture.h"
#include "tests/e2e/sandbox.h"
#include "tests/java/javafixture.h"
#include "tests/support/testca.h"
#include "tests/support/testkey.h"
#include "tests/support/testsupport.h"

namespace fs = std::filesystem;
using namespace ravel::test;

namespace {

using Args = std::vector<std::string>;

const std::string kLighttpd = "/usr/sbin/lighttpd";

const std::string kVersionFile = std::string("Ravelkit-") + kInstallRuntimeName + "-version.txt";
const std::string kArchiveFile =
    std::string("Ravelkit-") + kInstallRuntimeName + "-" + kInstallJreVersion + "-archive.p2.l2";

// The machine's proxy settings must not decide where the launcher's requests
// go: the server is on loopback.
const Args kNoProxy = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

// A listening TCP socket on 127.0.0.1 at a port the kernel picks.
int listenOnLoopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// lighttpd serving site over HTTPS on 127.0.0.1, run in the foreground as a
// child of the test, with its configuration, pid file and logs in folder.
// The test binds the listening socket itself and hands it over the way
// systemd does (LISTEN_FDS, LISTEN_PID), so no other program can take the
// port between its choice and the server's start. Stopped on destruction.
class Lighttpd {
public:
    Lighttpd(const std::string& folder, const std::string& site, const std::string& cert, const std::string& key)
        : folder_(folder) {
        fs::create_directories(folder);
        writeFile(folder + "/lighttpd.conf",
                  "server.modules = (\"mod_openssl\", \"mod_accesslog\")\n"
                  "server.systemd-socket-activation = \"enable\"\n"
                  "server.document-root = \"" + site + "\"\n"
                  "server.errorlog = \"" + folder + "/error.log\"\n"
                  "server.pid-file = \"" + folder + "/lighttpd.pid\"\n"
                  "accesslog.filename = \"" + folder + "/access.log\"\n"
                  "accesslog.format = \"%m %U %>s %b\"\n"
                  "ssl.engine = \"enable\"\n"
                  "ssl.pemfile = \"" + cert + "\"\n"
                  "ssl.privkey = \"" + key + "\"\n");
        start();
    }
    ~Lighttpd() { stop(); }
    Lighttpd(const Lighttpd&) = delete;
    Lighttpd& operator=(const Lighttpd&) = delete;

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

    // Stops the server (on SIGTERM it finishes its logs) and returns the
    // requests of its access log: "METHOD PATH STATUS BYTES", in order.
    // The HTTP/2 connection preface that lighttpd logs as a request of its
    // own ("PRI *") is left out.
    Args stopAndListRequests() {
        stop();
        Args requests;
        for (const std::string& line : linesOf(readFile(folder_ + "/access.log"))) {
            if (line.rfind("PRI ", 0) != 0) requests.push_back(line);
        }
        return requests;
    }

    std::string errorLog() const { return readFile(folder_ + "/error.log") + readFile(folder_ + "/lighttpd.out"); }

private:
    void start() {
        const int listener = listenOnLoopback(port_);
        const std::string conf = folder_ + "/lighttpd.conf";
        const int out = open((folder_ + "/lighttpd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const std::string script = "LISTEN_PID=$$ LISTEN_FDS=1 exec " + kLighttpd + " -D -f \"$0\"";
        const char* argv[] = {"sh", "-c", script.c_str(), conf.c_str(), nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            // The listening socket becomes descriptor 3, kept across exec.
            if (listener == 3) {
                fcntl(3, F_SETFD, 0);
            } else {
                dup2(listener, 3);
            }
            dup2(none, 0);
            dup2(out, 1);
            dup2(out, 2);
            execv("/bin/sh", const_cast<char* const*>(argv));
            _exit(127);
        }
        close(listener);
        close(out);
        close(none);
        if (pid_ < 0) throw std::runtime_error("fork failed");
        waitUntilStarted();
    }

    void waitUntilStarted() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!contains(readFile(folder_ + "/error.log"), "server started")) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("lighttpd did not start:\n" + errorLog());
            }
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("lighttpd did not report its start:\n" + errorLog());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

    std::string folder_;
    int port_ = 0;
    pid_t pid_ = -1;
};

RunResult pack(const Args& args) {
    Args argv = {buildDir() + "/bin/ravelkit-pack"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
}

// The vendor's side in folder v: the signing key, the runtime published
// into v/site, the probe as the updater. The runtime is the fixture's
// stand-in (its java records each start), so that publishing it takes no
// time worth counting.
void publishRuntime(const std::string& v) {
    fs::create_directories(v);
    RsaKeyPtr key(loadOrMakeTestKey());
    ASSERT_TRUE(key);
    ASSERT_EQ(savePrivateKey(key.get(), (v + "/vendor.key").c_str()), 0);
    writeRuntimeTree(v + "/runtime", RuntimeKind::kStandIn);
    installUpdater(v + "/updater", LaunchFileFields{});
    const RunResult published = pack({"publish-runtime", v + "/runtime", "--name", kInstallRuntimeName, "--version",
                                      kInstallJreVersion, "--key", v + "/vendor.key", "-o", v + "/site"});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    ASSERT_EQ(listDir(v + "/site"), (Args{kArchiveFile, kVersionFile}));
}

// The online package: no runtime carried, the server as its update URL and
// a required Java version that no runtime on this machine meets, so the
// launcher downloads.
void buildPackage(const std::string& v, const std::string& updateUrl, const std::string& out) {
    writeFile(v + "/product.toml",
              "[app]\nname = \"Foo\"\n"
              "[updater]\nversion = \"" + std::string(kInstallGuVersion) + "\"\nfolder = \"updater\"\n"
              "[runtime]\nname = \"" + kInstallRuntimeName + "\"\nrequired_java_version = \"99\"\n"
              "[install]\ntype = \"perm_user\"\nupdate_url = \"" + updateUrl + "\"\n"
              "[splash]\npicture = \"" + fs::absolute(splashPicturePath()).string() + "\"\n"
              "[signing]\nkey = \"vendor.key\"\n");
    const RunResult built = pack({"build", v + "/product.toml", "-o", out});
    ASSERT_EQ(built.exitCode, 0) << built.err;
}

// The launcher's log file in the master folder (there is one per run).
std::string wrapperLog(const std::string& master) {
    const Args logs = namesContaining(master + "/logs", "Wrapper-");
    if (logs.size() != 1) return "<" + std::to_string(logs.size()) + " log files>";
    return stripPrefixes(readFile(master + "/logs/" + logs[0]));
}

}  // namespace

// Trusted, the server hands out both files and the runtime is installed and
// used; untrusted (the certificate is not in the CA bundle), the launcher
// refuses the server before any request reaches it.
TEST(WebServer, AnOnlinePackageInstallsItsRuntimeFromLighttpdOverHttps) {
    if (!exists(kLighttpd)) {
        GTEST_SKIP() << kLighttpd << " is not installed (scripts/install-deps installs lighttpd and "
                     << "lighttpd-mod-openssl): no real web server to test against";
    }
    const std::string caBundle = systemCaBundle();
    ASSERT_FALSE(caBundle.empty()) << "libcurl names no CA bundle to stand the test certificate in for";
    TempDir vendor;
    const std::string v = vendor.path();
    publishRuntime(v);
    if (HasFatalFailure()) return;
    makeCertificate(v);

    struct Row {
        std::string name;
        bool trusted;
    };
    for (const Row& row : std::vector<Row>{{"certificate trusted", true}, {"certificate not trusted", false}}) {
        SCOPED_TRACE(row.name);
        Sandbox box;
        if (row.trusted) box.bindOver(v + "/cert.pem", caBundle);
        Lighttpd server(box.sub("lighttpd"), v + "/site", v + "/cert.pem", v + "/key.pem");
        const std::string pkg = box.sub("Product.bin");
        buildPackage(v, server.url(), pkg);
        if (HasFatalFailure()) return;

        const std::string javaLog = box.sub("java-log");
        Args env = kNoProxy;
        env.push_back(std::string(kJavaLogVariable) + "=" + javaLog);
        const RunResult r = box.run(pkg, {"a"}, env);
        const Args requests = server.stopAndListRequests();
        const std::string master = box.userMaster("Foo");
        const std::string G = master + "/" + updaterFolderName();
        const std::string R = master + "/" + runtimeFolderName();
        const std::string log = wrapperLog(master);

        if (!row.trusted) {
            EXPECT_EQ(r.exitCode, 1) << log << r.err;
            EXPECT_TRUE(contains(log, "[JREDownload] Failed to download JRE version file\n")) << log;
            EXPECT_TRUE(contains(r.err, "[HttpDownloader] curl_easy_perform() failed: SSL peer certificate or SSH "
                                        "remote key was not OK\n"))
                << r.err;
            EXPECT_EQ(requests, Args{}) << server.errorLog();
            EXPECT_EQ(listDir(master), (Args{"QVAppsSharedConfig", updaterFolderName(), "logs"}));
            EXPECT_EQ(readFile(javaLog), "");
            continue;
        }

        ASSERT_EQ(r.exitCode, 0) << log << r.out << r.err;
        EXPECT_EQ(requests, (Args{"GET /" + kVersionFile + " 200 12",
                                  "GET /" + kArchiveFile + " 200 " +
                                      std::to_string(fs::file_size(v + "/site/" + kArchiveFile))}))
            << server.errorLog();
        const std::string url = server.url();
        EXPECT_TRUE(inOrder(log, {
            "[JREDownload] Failed to pick up any existing system JRE, will download\n",
            "[JREDownload] Fetching JRE Version from " + url + kVersionFile + "\n",
            "[JREDownload] JRE version downloaded OK [" + G + "/" + kVersionFile + "]\n",
            "[JREDownload] JRE Version is " + std::string(kInstallJreVersion) + "\n",
            "[JREDownload] Downloading JRE\n",
            "[JREDownload] JRE Downloaded OK, will extract\n",
            "[ExtractArchive] Archive signature verified.\n",
            "[JREDownload] Finalising setup of new JRE " + std::string(kInstallJreVersion) + "\n",
            "[Extractor] Renamed JRE folder to " + R + "\n",
            "[Extractor] Will now run latest GU " + updaterFolderName() + "\n",
        })) << log;
        // The downloader's own lines go to standard output only.
        EXPECT_TRUE(inOrder(r.out, {
            "[HttpDownloader] Starting download of " + url + kVersionFile + " to " + G + "/" + kVersionFile + "...\n",
            "[HttpDownloader] Starting download of " + url + kArchiveFile + " to " + master + "/RavelkitTemp-",
            "100% [" + std::string(40, '=') + "]",
        })) << r.out;
        EXPECT_EQ(listDir(master), (Args{"QVAppsSharedConfig", updaterFolderName(), runtimeFolderName(), "logs"}));
        EXPECT_EQ(readFile(R + "/bin/java"), readFile(v + "/runtime/bin/java"));
        EXPECT_EQ(readFile(R + "/bin/unpack200"), readFile(v + "/runtime/bin/unpack200"));
        EXPECT_TRUE(tempFolders(master).empty());

        // The updater was started with the downloaded runtime's java (under
        // the application's name): the stand-in's last record.
        const auto starts = recordBlocks(readFile(javaLog));
        ASSERT_FALSE(starts.empty()) << log;
        const auto properties = propertiesFiles(G);
        ASSERT_EQ(properties.size(), 1u);
        const Args& last = starts.back();
        EXPECT_EQ(Args(last.begin() + 1, last.end()),
                  (Args{R + "/bin/Foo", "-cp", G + "/classes", "LaunchProbe", G + "/" + properties[0], "a"}));
    }
}
