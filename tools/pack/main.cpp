// ravelkit-pack: makes signing keys, builds packages from a manifest, shows
// what a package holds, signs a package as a whole, checks its signatures
// (or those of an update server's runtimes), and writes the update server's
// runtime files. Exit codes: 0 done, 1 failed, 2 usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "common/handles.h"
#include "packaging/signing.h"
#include "tools/pack/build.h"
#include "tools/pack/inspect.h"
#include "tools/pack/keyfile.h"
#include "tools/pack/manifest.h"
#include "tools/pack/output.h"
#include "tools/pack/progress.h"
#include "tools/pack/publish.h"
#include "tools/pack/site.h"
#include "tools/pack/wholefile.h"

namespace {

using namespace ravel::pack;
using Clock = std::chrono::steady_clock;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kCommands[] = {"keygen", "build", "inspect", "sign", "verify", "publish-runtime"};

// Returns kFailed so a command can end with `return fail(...)`.
int fail(const std::string& message) {
    std::cerr << "ravelkit-pack: " << message << "\n";
    return kFailed;
}

// The folder this program lives in: the launcher and the LZMA tool are
// built beside it.
std::string ownFolder() {
    char exe[4096];
    // readlink does not terminate the text, so the string is built from the n bytes it returns. If
    // it fails, the current folder is used.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return ".";
    const std::string path(exe, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

bool exists(const std::string& path) {
    struct stat st{};
    // lstat counts a dangling symbolic link as existing, so keygen does not write through it.
    return lstat(path.c_str(), &st) == 0;
}

// Every value the command line sets.
struct Request {
    // Holds every command's values because CLI11 binds options to storage before parsing; only the
    // fields of the chosen command are filled.
    std::string keyOut;
    bool force = false;
    std::string manifest, packageOut;
    BuildTools tools;
    bool allowNoRuntime = false;
    std::string package, signingKey;
    PackageCheck check;
    SiteCheck site;
    RuntimeRelease release;
};

// An archive as the progress shows it: "demojre-00000000017" for
// "Ravelkit-demojre-00000000017-archive.p2.l2", short enough for the
// terminal's line.
std::string shortName(const std::string& archive) {
    const std::string prefix = "Ravelkit-", suffix = "-archive.p2.l2";
    // Names without both the prefix and the suffix, or with nothing between them, are shown
    // unchanged.
    if (archive.size() <= prefix.size() + suffix.size() || archive.rfind(prefix, 0) != 0 ||
        archive.compare(archive.size() - suffix.size(), suffix.size(), suffix) != 0)
        return archive;
    return archive.substr(prefix.size(), archive.size() - prefix.size() - suffix.size());
}

// The archives' progress drawn on the line.
ArchiveProgress showOn(ProgressLine& line) {
    // Captures line by reference, so the line must outlive every archive write; build and publish
    // keep it for the whole call.
    return [&line](const std::string& archive, const P2Progress& p) {
        const char* verb = p.step == P2Progress::Step::seal ? "sealing " : "compressing ";
        line.show(verb + shortName(archive), p.done, p.total);
    };
}

std::string sizesText(const PackSizes& sizes, const char* output, Clock::time_point started) {
    return formatBytes(sizes.input) + " of input, " + formatBytes(sizes.output) + " " + output + ", in " +
           formatDuration(Clock::now() - started);
}

int keygen(const std::string& out, bool force) {
    // Both files are checked before anything is written, so without --force neither file is
    // replaced.
    const std::string pub = out + ".pub";
    if (!force && (exists(out) || exists(pub))) return fail(out + " or " + pub + " exists; use --force to replace");
    RsaKeyPtr key(generateSigningKey());
    if (!key) return fail("cannot generate a key");
    MallocPtr<char> hex(allocPublicKeyHex(key.get()));
    std::string error;
    // The public key text is written first, with a line end, at mode 0644.
    if (!hex || !writeFileAtomically(pub, std::string(hex.get()) + "\n", 0644, error))
        return fail(error.empty() ? "cannot export the public key" : error);
    if (savePrivateKey(key.get(), out.c_str()) != 0) {
        // Removes the public key just written, so a failed run leaves no .pub without its private
        // key.
        std::remove(pub.c_str());
        return fail("cannot write the private key " + out);
    }
    std::cout << "private key: " << out << " (mode 0600; keep it secret)\npublic key:  " << pub << "\n";
    return kOk;
}

// The launcher image and the LZMA tool are there to be read.
bool checkTools(const BuildTools& tools, std::string& error) {
    // Each tool is read whole only to prove it can be read, and a missing file gets its own
    // message. The paths default to the program's folder unless the options gave others.
    for (const auto& [option, path] : {std::pair{"--launcher", tools.launcherImage}, {"--lzma-tool", tools.lzmaTool}}) {
        std::string probe;
        if (isMissing(path)) {
            error = std::string(option) + ": " + path + " does not exist";
            return false;
        }
        if (!readWholeFile(path, probe)) {
            error = std::string(option) + ": cannot read " + path;
            return false;
        }
    }
    return true;
}

int build(const Request& r) {
    // Timing starts before the manifest is loaded, so the reported duration covers the whole
    // command.
    const Clock::time_point started = Clock::now();
    Manifest manifest;
    std::string error;
    if (!loadManifest(r.manifest, manifest, error)) return fail(error);
    // This check is skipped only with --allow-no-runtime.
    if (!r.allowNoRuntime && !hasRuntimeSource(manifest))
        return fail(r.manifest +
                    ": no runtime and no update URL: the package could only start where a suitable system Java "
                    "is installed; add runtime.version with runtime.folder or install.update_url, or pass "
                    "--allow-no-runtime");
    if (!checkTools(r.tools, error)) return fail(error);
    ProgressLine line(stdout);
    PackSizes sizes;
    const bool built = buildPackage(manifest, r.tools, r.packageOut, showOn(line), sizes, error);
    // The progress line is cleared before any message, so the result is not printed over a
    // half-drawn bar.
    line.clear();
    if (!built) return fail(error);
    std::cout << "built " << r.packageOut << ": " << sizesText(sizes, "package", started) << "\n";
    return kOk;
}

int inspect(const std::string& path) {
    PackageContents contents;
    std::string error;
    if (!readPackageContents(path, contents, error)) return fail(error);
    std::cout << describePackage(contents);
    return kOk;
}

int sign(const std::string& package, const std::string& keyFile) {
    std::string sigFile, error;
    if (!signPackage(package, keyFile, sigFile, error)) return fail(error);
    std::cout << "wrote " << sigFile << " (signature of the whole file)\n";
    return kOk;
}

int verify(const PackageCheck& check, const SiteCheck& site) {
    std::string report, error;
    const bool verified = site.folder.empty() ? checkPackage(check, report, error) : checkSite(site, report, error);
    // A site's report says which runtimes passed, also when one failed.
    if (verified || !site.folder.empty()) std::cout << report << std::flush;
    return verified ? kOk : fail(error);
}

// The PACKAGE value shares r.package with inspect, which works because only one subcommand is
// parsed per run.
CLI::App* addSignCommand(CLI::App& app, std::string& package, std::string& keyFile) {
    auto* cmd = app.add_subcommand("sign", "Sign the whole package file: writes PACKAGE.sig beside it");
    cmd->add_option("PACKAGE", package, "Package file")->required();
    cmd->add_option("--key", keyFile, "Private signing key (the package's signing.key)")->required();
    return cmd;
}

// verify PACKAGE [--key KEY.pub] [--sig FILE], or verify --site FOLDER with
// --package PACKAGE or --key KEY.pub.
CLI::App* addVerifyCommand(CLI::App& app, PackageCheck& check, SiteCheck& site) {
    auto* cmd = app.add_subcommand("verify", "Check a package's signatures (every archive's, and the whole "
                                             "file's when PACKAGE.sig is there), or an update server's runtimes");
    auto* packageOpt = cmd->add_option("PACKAGE", check.package, "Package file");
    auto* keyOpt = cmd->add_option("--key", check.keyFile, "Public key file (keygen's OUT.pub) to check against");
    auto* sigOpt = cmd->add_option("--sig", check.sigFile, "Whole-file signature (default: PACKAGE.sig if it exists)");
    auto* siteOpt = cmd->add_option("--site", site.folder, "Check the runtimes in a folder that publish-runtime wrote");
    auto* carrierOpt = cmd->add_option("--package", site.package, "With --site: use the key this package carries");
    // --site checks a folder, so it excludes PACKAGE and --sig. --package supplies a key from a
    // package, so it needs --site and excludes --key.
    siteOpt->excludes(packageOpt)->excludes(sigOpt);
    carrierOpt->needs(siteOpt)->excludes(keyOpt);
    // Runs after the verify options are parsed. A ValidationError thrown here is caught in main as
    // a ParseError and ends with kUsage. One --key option serves both modes, so its value is
    // copied into site.keyFile.
    cmd->parse_complete_callback([&check, &site] {
        if (site.folder.empty() && check.package.empty())
            throw CLI::ValidationError("verify", "give PACKAGE or --site FOLDER");
        if (!site.folder.empty() && check.keyFile.empty() && site.package.empty())
            throw CLI::ValidationError("--site", "give the key: --package PACKAGE or --key KEY.pub");
        site.keyFile = check.keyFile;
    });
    return cmd;
}


int publish(const RuntimeRelease& release) {
    const Clock::time_point started = Clock::now();
    ProgressLine line(stdout);
    PackSizes sizes;
    std::string error;
    // The same progress display as build, here for the single runtime archive.
    const bool published = publishRuntime(release, showOn(line), sizes, error);
    line.clear();
    if (!published) return fail(error);
    std::cout << "wrote " << archiveEntryName(release.name, release.version) << " and "
              << versionEntryName(release.name) << " into " << release.outFolder << ": "
              << sizesText(sizes, "archive", started) << "\n";
    return kOk;
}

void addKeygen(CLI::App& app, Request& r) {
    auto* cmd = app.add_subcommand("keygen", "Make an RSA-4096 signing key pair: OUT (private, mode 0600) and OUT.pub");
    cmd->add_option("OUT", r.keyOut, "Private key file to write")->required();
    cmd->add_flag("--force", r.force, "Replace existing key files");
}

void addBuild(CLI::App& app, Request& r) {
    auto* cmd = app.add_subcommand("build", "Build a package from a manifest");
    cmd->add_option("MANIFEST", r.manifest, "The package's TOML manifest")->required();
    cmd->add_option("-o,--output", r.packageOut, "Package file to write")->required();
    // The defaults are set in main before parsing, so these options override them only when given.
    cmd->add_option("--launcher", r.tools.launcherImage, "Launcher image (default: beside this program)");
    cmd->add_option("--lzma-tool", r.tools.lzmaTool, "LZMA tool to carry (default: lzma32 beside this program)");
    cmd->add_flag("--allow-no-runtime", r.allowNoRuntime,
                  "Build a package without runtime.version and install.update_url (it needs a system Java)");
}

void addInspect(CLI::App& app, Request& r) {
    auto* cmd = app.add_subcommand("inspect", "Show the Tail fields, entries and Params pairs of a package");
    cmd->add_option("PACKAGE", r.package, "Package file")->required();
}

void addPublish(CLI::App& app, Request& r) {
    auto* cmd = app.add_subcommand("publish-runtime", "Write the update server's files for a runtime");
    cmd->add_option("RUNTIME_DIR", r.release.runtimeFolder, "Runtime folder (holds bin/java and bin/unpack200)")
        ->required();
    cmd->add_option("--name", r.release.name, "Runtime name (the manifest's runtime.name)")->required();
    cmd->add_option("--version", r.release.version, "Runtime version, decimal digits")->required();
    cmd->add_option("--key", r.release.keyFile, "Private signing key (the packages' signing.key)")->required();
    cmd->add_option("-o,--output", r.release.outFolder, "Folder to write the files into")->required();
}

// The first word that is no option when it names no command, else "".
std::string unknownCommand(int argc, char** argv) {
    // Option words are skipped. For "ravelkit-pack biuld x", "biuld" is returned because it is the
    // first plain word and names no command.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.empty() || word[0] == '-') continue;
        for (const char* command : kCommands)
            if (word == command) return std::string();
        return word;
    }
    return std::string();
}

int usageError(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
    // The unknown-command message is used only when no subcommand was matched; otherwise CLI11
    // explains the error itself.
    const std::string unknown = app.get_subcommands().empty() ? unknownCommand(argc, argv) : std::string();
    // app.exit returns 0 for --help and --version, which then end with kOk.
    if (unknown.empty()) return app.exit(e) == 0 ? kOk : kUsage;
    std::string list;
    for (const char* command : kCommands) list += std::string(list.empty() ? "" : ", ") + command;
    std::cerr << "ravelkit-pack: unknown command \"" << unknown << "\"; the commands are " << list << "\n";
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Builds and checks Ravelkit packages.", "ravelkit-pack"};
    // Exactly one command must be given, so a successful parse always leaves one subcommand to
    // dispatch on.
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Help for every command");
    app.set_version_flag("--version", std::string("ravelkit-pack ") + RAVELKIT_VERSION, "Show the tool's version");
    Request r;
    const std::string here = ownFolder();
    // The tools default to files beside this program, and the build options can replace them.
    r.tools = {here + "/ravelkit-launcher", here + "/lzma32"};
    addKeygen(app, r);
    addBuild(app, r);
    addInspect(app, r);
    addSignCommand(app, r.package, r.signingKey);
    addVerifyCommand(app, r.check, r.site);
    addPublish(app, r);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return usageError(app, e, argc, argv);
    }
    const std::string command = app.get_subcommands().front()->get_name();
    if (command == "keygen") return keygen(r.keyOut, r.force);
    if (command == "build") return build(r);
    if (command == "inspect") return inspect(r.package);
    if (command == "sign") return sign(r.package, r.signingKey);
    if (command == "verify") return verify(r.check, r.site);
    // publish-runtime is the only command left after the checks above.
    return publish(r.release);
}
