// ravelkit-pack: makes signing keys, builds packages from a manifest, shows
// what a package holds, signs a package as a whole, checks its signatures
// (or those of an update server's runtimes), and writes the update server's
// runtime files. Exit codes: 0 done, 1 failed, 2 usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "common/handles.h"
#include "packaging/signing.h"
#include "tools/pack/build.h"
#include "tools/pack/inspect.h"
#include "tools/pack/manifest.h"
#include "tools/pack/output.h"
#include "tools/pack/publish.h"
#include "tools/pack/site.h"
#include "tools/pack/wholefile.h"

namespace {

using namespace ravel::pack;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

int fail(const std::string& message) {
    std::cerr << "ravelkit-pack: " << message << "\n";
    return kFailed;
}

// The folder this program lives in: the launcher and the LZMA tool are
// built beside it.
std::string ownFolder() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return ".";
    const std::string path(exe, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

bool exists(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

int keygen(const std::string& out, bool force) {
    const std::string pub = out + ".pub";
    if (!force && (exists(out) || exists(pub))) return fail(out + " or " + pub + " exists; use --force to replace");
    RsaKeyPtr key(generateSigningKey());
    if (!key) return fail("cannot generate a key");
    MallocPtr<char> hex(allocPublicKeyHex(key.get()));
    std::string error;
    if (!hex || !writeFileAtomically(pub, std::string(hex.get()) + "\n", 0644, error))
        return fail(error.empty() ? "cannot export the public key" : error);
    if (savePrivateKey(key.get(), out.c_str()) != 0) {
        std::remove(pub.c_str());
        return fail("cannot write the private key " + out);
    }
    std::cout << "private key: " << out << " (mode 0600; keep it secret)\npublic key:  " << pub << "\n";
    return kOk;
}

int build(const std::string& manifestPath, const std::string& out, BuildTools tools) {
    Manifest manifest;
    std::string error;
    if (!loadManifest(manifestPath, manifest, error)) return fail(error);
    for (const auto& [option, path] : {std::pair{"--launcher", tools.launcherImage}, {"--lzma-tool", tools.lzmaTool}}) {
        std::string probe;
        if (!readWholeFile(path, probe)) return fail(std::string(option) + ": cannot read " + path);
    }
    if (!buildPackage(manifest, tools, out, error)) return fail(error);
    std::cout << "built " << out << "\n";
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
    siteOpt->excludes(packageOpt)->excludes(sigOpt);
    carrierOpt->needs(siteOpt)->excludes(keyOpt);
    cmd->parse_complete_callback([&check, &site] {
        if (site.folder.empty() && check.package.empty())
            throw CLI::ValidationError("verify", "give PACKAGE or --site FOLDER");
        if (!site.folder.empty() && check.keyFile.empty() && site.package.empty())
            throw CLI::ValidationError("--site", "give the key: --package PACKAGE or --key KEY.pub");
        site.keyFile = check.keyFile;
    });
    return cmd;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Builds and checks Ravelkit packages.", "ravelkit-pack"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Help for every command");

    std::string keyOut;
    bool force = false;
    auto* keygenCmd = app.add_subcommand("keygen", "Make an RSA-4096 signing key pair: OUT (private, mode 0600) and OUT.pub");
    keygenCmd->add_option("OUT", keyOut, "Private key file to write")->required();
    keygenCmd->add_flag("--force", force, "Replace existing key files");

    std::string manifest, packageOut;
    const std::string here = ownFolder();
    BuildTools tools{here + "/ravelkit-launcher", here + "/lzma32"};
    auto* buildCmd = app.add_subcommand("build", "Build a package from a manifest");
    buildCmd->add_option("MANIFEST", manifest, "The package's TOML manifest")->required();
    buildCmd->add_option("-o,--output", packageOut, "Package file to write")->required();
    buildCmd->add_option("--launcher", tools.launcherImage, "Launcher image (default: beside this program)");
    buildCmd->add_option("--lzma-tool", tools.lzmaTool, "LZMA tool to carry (default: lzma32 beside this program)");

    std::string package;
    auto* inspectCmd = app.add_subcommand("inspect", "Show the Tail fields, entries and Params pairs of a package");
    inspectCmd->add_option("PACKAGE", package, "Package file")->required();
    std::string signingKey;
    auto* signCmd = addSignCommand(app, package, signingKey);
    PackageCheck check;
    SiteCheck site;
    auto* verifyCmd = addVerifyCommand(app, check, site);

    RuntimeRelease release;
    auto* publishCmd = app.add_subcommand("publish-runtime", "Write the update server's files for a runtime");
    publishCmd->add_option("RUNTIME_DIR", release.runtimeFolder, "Runtime folder (holds bin/java and bin/unpack200)")
        ->required();
    publishCmd->add_option("--name", release.name, "Runtime name (the manifest's runtime.name)")->required();
    publishCmd->add_option("--version", release.version, "Runtime version, decimal digits")->required();
    publishCmd->add_option("--key", release.keyFile, "Private signing key (the packages' signing.key)")->required();
    publishCmd->add_option("-o,--output", release.outFolder, "Folder to write the files into")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? kOk : kUsage;
    }
    if (*keygenCmd) return keygen(keyOut, force);
    if (*buildCmd) return build(manifest, packageOut, tools);
    if (*inspectCmd) return inspect(package);
    if (*signCmd) return sign(package, signingKey);
    if (*verifyCmd) return verify(check, site);
    std::string error;
    if (!publishRuntime(release, error)) return fail(error);
    std::cout << "wrote " << archiveEntryName(release.name, release.version) << " and "
              << versionEntryName(release.name) << " into " << release.outFolder << "\n";
    return kOk;
}
