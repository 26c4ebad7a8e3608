// The package format's constants, each said once: what the launcher reads
// and the packaging library writes, the sizes of the readers that read it
// and the names that mean something to both.
//
//   launcher image | tail marker | Tail block | top-level entries |
//   params marker | Params block | params marker reversed
//
// A text field is read with a reader of some size n (format/streamutils.h):
// it holds at most n-1 bytes, and a text of n-1 bytes or more is split.
#pragma once

#include <cstddef>
#include <cstdint>

// --- Markers (format/markers.h) -------------------------------------------
inline constexpr int kTailMarkerLength = 128;
inline constexpr int kParamsMarkerLength = 64;

// --- Reader sizes ---------------------------------------------------------
inline constexpr int kTextFieldSize = 1024;     // readString's default: Tail texts, entry types and paths
inline constexpr int kNumberFieldSize = 40;     // readInt
inline constexpr int kPublicKeyFieldSize = 8192;  // the Tail's "Signature Public Key"
inline constexpr int kUpdateUrlFieldSize = 5000;  // the Tail's "Update URL"
inline constexpr int kParamNameSize = 1024;
inline constexpr int kParamValueSize = 200000;
inline constexpr int kSignatureHexFieldSize = 8192;  // a signature block's "Signature Hex"
// Number fields are read as signed 32-bit numbers (atol32): versions and
// entry lengths go up to this.
inline constexpr long long kMaxFieldNumber = INT32_MAX;

// --- Tail block -------------------------------------------------------------
// The eleven text fields in file order, each with its label and the size of
// the reader the launcher reads it with.
struct TailFieldSpec {
    const char* label;
    int readerSize;
};
inline constexpr TailFieldSpec kTailFields[] = {
    {"App Name", kTextFieldSize},
    {"App Version", kTextFieldSize},
    {"JRE Version", kTextFieldSize},
    {"GU Version", kTextFieldSize},
    {"Min Splash MS", kTextFieldSize},
    {"Signature Public Key", kPublicKeyFieldSize},
    {"Can Override Splash", kTextFieldSize},
    {"Install Type", kTextFieldSize},
    {"Silent Parameter", kTextFieldSize},
    {"Required Java Version", kTextFieldSize},
    {"Update URL", kUpdateUrlFieldSize},
};
inline constexpr size_t kTailFieldCount = sizeof kTailFields / sizeof kTailFields[0];
// The "Update URL" that hands the choice to the Params block's "update_url".
inline constexpr const char* kDynamicUpdateUrlMark = "D";

// --- Params block -----------------------------------------------------------
// The count, the name/value pairs, zero fill up to this size.
inline constexpr size_t kParamsBlockSize = 204800;
// The longest "jre_name" value the launcher keeps, its NUL included.
inline constexpr int kRuntimeNameSize = 5000;

// --- Launch properties buffer (format/streamutils.h) -------------------------
inline constexpr size_t kPropsCapacity = 200000;
inline constexpr char kStaticPropertyPrefix[] = "qvstat_";
inline constexpr char kDynamicPropertyPrefix[] = "qvdyna_";
// The static properties in the order the launcher adds them after the
// Params pairs; the last one only for a silent run.
inline constexpr const char* kStaticPropertyNames[] = {
    "update_url",          "install_type",        "min_splash_ms", "qvsig_public_key",
    "can_override_splash", "app_name",            "wrapper_app_version",
    "wrapper_gu_version",  "silent_parameter",    "java_version",  "show_no_ui",
};
inline constexpr size_t kStaticPropertyCount = sizeof kStaticPropertyNames / sizeof kStaticPropertyNames[0];

// --- Entries (top-level and inside p2 archives) ------------------------------
//   type NUL path NUL [length NUL content]   (folders carry no length or content)
enum EntryType { kEntryFile = 0, kEntryFolder = 1, kEntryPack200 = 2 };
// Paths beginning so name special blocks, not files.
inline constexpr char kSpecialBlockPrefix[] = "qvArcSpBlock_";
// The block that closes a signed p2 archive.
inline constexpr char kSignatureBlockName[] = "qvArcSpBlock_DigitalSignature1";
// The first four bytes of a pack200 stream (a type-2 entry's content).
inline constexpr char kPack200Magic[] = "\xCA\xFE\xD0\x0D";
inline constexpr size_t kPack200MagicLength = sizeof kPack200Magic - 1;
