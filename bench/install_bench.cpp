// Driver for the install benchmark (bench/install.sh).
//
//   bench-install pack LAUNCHER PAYLOAD OUT.bin
//       PAYLOAD holds updater/, runtime/ and app/ trees. Signs each into a
//       ".p2.l2" (key PAYLOAD/key.der, made first if missing) and writes an
//       offline package: the launcher image, a Tail block, the entries
//       (PAYLOAD/lzma32, PAYLOAD/nativesplash.png, the three archives and
//       their version files) and a Params block naming the runtime "jre".
//   bench-install launchfile OUT
//       Writes a launch file that starts class Main from "classes".
#include <cstdio>
#include <cstring>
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

bool seal(const std::string& folder, const std::string& out, Rsa_key* key) {
    std::string error;
    if (ravel::pack::writeP2L2Archive(folder, out, key, {}, error)) return true;
    fprintf(stderr, "%s\n", error.c_str());
    return false;
}

int pack(const char* launcher, const std::string& payload, const char* out) {
    const std::string keyFile = payload + "/key.der";
    RsaKeyPtr key(loadPrivateKey(keyFile.c_str()));
    if (!key) {
        key.reset(generateSigningKey());
        if (!key || savePrivateKey(key.get(), keyFile.c_str()) != 0) return fprintf(stderr, "no key\n"), 1;
    }
    MallocPtr<char> hex(allocPublicKeyHex(key.get()));
    for (const char* part : {"updater", "runtime", "app"}) {
        const std::string archive = payload + "/" + part + ".p2.l2";
        if (readAll(archive).empty() && !seal(payload + "/" + part, archive, key.get())) return 1;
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

// A launch file (version 6) that starts class Main from "classes".
int writeLaunchFile(const char* out) {
    const char* fields[] = {"6", "Main", "x.OnUpdate", "Foo", "foo.icns", "0", "0", "0", "1", "classes", "0",
                            "CompatProbe", "x.PostInstall", "x.PreUninstall", "0", "1"};
    std::string bytes;
    for (const char* f : fields) bytes += std::string(f) + '\0';
    std::ofstream file(out, std::ios::binary);
    file << bytes;
    return file ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "pack") == 0) return pack(argv[2], argv[3], argv[4]);
    if (argc == 3 && strcmp(argv[1], "launchfile") == 0) return writeLaunchFile(argv[2]);
    fprintf(stderr, "usage: bench-install pack LAUNCHER PAYLOAD OUT.bin\n"
                    "       bench-install launchfile OUT\n");
    return 2;
}
