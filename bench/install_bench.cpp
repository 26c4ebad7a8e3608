// Driver for the install benchmark (bench/install.sh).
//
// Also writes the packages of the start benchmark (bench/start.sh).
//
//   bench-install pack LAUNCHER PAYLOAD OUT.bin [APP_PRESET]
//       PAYLOAD holds updater/, runtime/ and app/ trees. Signs each into a
//       ".p2.l2" (key PAYLOAD/key.der, made first if missing) unless that
//       archive is already there, and writes an offline package: the
//       launcher image, a Tail block, the entries (PAYLOAD/lzma32,
//       PAYLOAD/nativesplash.png, the three archives and their version
//       files) and a Params block naming the runtime "jre". The application's
//       archive is compressed with LZMA preset APP_PRESET (default 6, like
//       the others).
//   bench-install launchfile OUT [CLASSPATH]
//       Writes a launch file that starts class Main from CLASSPATH (default
//       "classes").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/handles.h"
#include "packaging/entries.h"
#include "packaging/p2archive.h"
#include "packaging/package.h"
#include "packaging/signing.h"

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool seal(const std::string& folder, const std::string& out, Rsa_key* key, uint32_t preset) {
    std::string error;
    if (ravel::pack::writeP2L2Archive(folder, out, key, {}, error, preset)) return true;
    fprintf(stderr, "%s\n", error.c_str());
    return false;
}

int pack(const char* launcher, const std::string& payload, const char* out, uint32_t appPreset) {
    const std::string keyFile = payload + "/key.der";
    RsaKeyPtr key(loadPrivateKey(keyFile.c_str()));
    if (!key) {
        key.reset(generateSigningKey());
        if (!key || savePrivateKey(key.get(), keyFile.c_str()) != 0) return fprintf(stderr, "no key\n"), 1;
    }
    MallocPtr<char> hex(allocPublicKeyHex(key.get()));
    for (const char* part : {"updater", "runtime", "app"}) {
        const std::string archive = payload + "/" + part + ".p2.l2";
        const uint32_t preset = strcmp(part, "app") == 0 ? appPreset : kLzmaDefaultPreset;
        std::error_code ec;
        if (std::filesystem::file_size(archive, ec) > 0 && !ec) continue;
        if (!seal(payload + "/" + part, archive, key.get(), preset)) return 1;
    }
    ravel::pack::Package p;
    p.launcherImage = launcher;
    p.tail = {"Foo", "00000000003", "00000000017", "00000000001", "0", hex.get(), "0", "perm_user", "/S", "",
              "http://127.0.0.1:9/updates"};
    p.params = {{"jre_name", "jre"}};
    using ravel::pack::appendFileEntry;
    appendFileEntry(p.entries, "lzma32", readAll(payload + "/lzma32"));
    appendFileEntry(p.entries, "nativesplash.png", readAll(payload + "/nativesplash.png"));
    appendFileEntry(p.entries, "Ravelkit-Ravelkit-00000000001-archive.p2.l2", readAll(payload + "/updater.p2.l2"));
    appendFileEntry(p.entries, "Ravelkit-Ravelkit-version.txt", "00000000001\n");
    appendFileEntry(p.entries, "Ravelkit-jre-00000000017-archive.p2.l2", readAll(payload + "/runtime.p2.l2"));
    appendFileEntry(p.entries, "Ravelkit-Foo-00000000003-archive.p2.l2", readAll(payload + "/app.p2.l2"));
    appendFileEntry(p.entries, "Ravelkit-Foo-version.txt", "00000000003\n");
    std::string error;
    if (!ravel::pack::writePackage(out, p, error)) return fprintf(stderr, "%s\n", error.c_str()), 1;
    return 0;
}

// A launch file (version 6) that starts class Main from classPath.
int writeLaunchFile(const char* out, const char* classPath) {
    const char* fields[] = {"6", "Main", "x.OnUpdate", "Foo", "foo.icns", "0", "0", "0", "1", classPath, "0",
                            "CompatProbe", "x.PostInstall", "x.PreUninstall", "0", "1"};
    std::string bytes;
    for (const char* f : fields) bytes += std::string(f) + '\0';
    std::ofstream file(out, std::ios::binary);
    file << bytes;
    return file ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 5 || argc == 6) && strcmp(argv[1], "pack") == 0) {
        const unsigned long preset = argc == 6 ? strtoul(argv[5], nullptr, 10) : kLzmaDefaultPreset;
        return pack(argv[2], argv[3], argv[4], static_cast<uint32_t>(preset));
    }
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "launchfile") == 0)
        return writeLaunchFile(argv[2], argc == 4 ? argv[3] : "classes");
    fprintf(stderr, "usage: bench-install pack LAUNCHER PAYLOAD OUT.bin [APP_PRESET]\n"
                    "       bench-install launchfile OUT [CLASSPATH]\n");
    return 2;
}
