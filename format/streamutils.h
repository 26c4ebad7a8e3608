// Readers for the wrapper tail's fields, and the launch properties buffer.
//
// A text field is bytes up to a NUL (consumed) or the end of the stream. A
// number field is a text field read with size 40 and converted with atol as
// the launcher's 32-bit target computes it (atol32). A flag is a number field
// equal to 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "format/constants.h"

// A new zeroed heap buffer of size bytes (caller owns it, free) holding the
// field. Stores at most size-1 bytes; when that many are stored it prints the
// "STRING TOO LONG" warning on standard output and leaves the rest of the
// field, its NUL included, in the stream. The label only names the field.
// nullptr when size < 1 or there is no memory.
char* readString(FILE* stream, const char* label, int size);
char* readString(FILE* stream, const char* label);  // size kTextFieldSize
// readString into the caller's buffer of size bytes (size >= 1), for readers
// that reuse one buffer field after field: the same bytes, the same warning
// and the same stream position, but only the text and its NUL are written,
// not the rest of the buffer. Returns the text's length.
size_t readStringInto(FILE* stream, const char* label, char* buffer, int size);

// atol as on the launcher's target, where long has 32 bits and the
// conversion saturates: values beyond the range give INT32_MAX or INT32_MIN
// ("99999999999" is 2147483647), never a wrapped number, on every build.
// Text that is not a number gives 0. Every number field and version text
// goes through it, so all builds compare them alike.
int32_t atol32(const char* text);
// atol32 of a field read with size 40.
long readInt(FILE* stream, const char* label);
// readInt == 1.
bool readBoolean(FILE* stream, const char* label);

// Reads from the stream's position until the marker's bytes were seen in a
// row and leaves the stream at the byte after the marker. A byte that breaks
// a partial match is not compared again with the marker's first byte.
// Returns the bytes consumed (marker included), or -1 after logging
// "Could not find marker: <name>" at the end of the stream. Seekable streams
// are read in blocks of kScanBlockSize; others byte by byte. A marker length
// of 0 (or less) matches at once: 0.
long scanToMarker(FILE* stream, const unsigned char* marker, int markerLength, const char* name);

inline constexpr size_t kScanBlockSize = 256 * 1024;
// scanToMarker with another block size (0: byte by byte), so that tests can
// put block boundaries anywhere.
long scanToMarkerInBlocks(FILE* stream, const unsigned char* marker, int markerLength, const char* name,
                          size_t blockSize);

// --- Launch properties buffer -------------------------------------------
// Zero-separated texts alternating full name ("qvstat_"/"qvdyna_" + name) and
// value, ended by two zero bytes; the empty value is stored as the byte 04.
// Its capacity is kPropsCapacity (format/constants.h).

// Content length: index of the first zero byte followed by another zero byte.
// Never looks past capacity; a buffer without the end mark has length
// capacity - 2 at most.
size_t propsLen(const char* props, size_t capacity = kPropsCapacity);
// The additions refuse (return false, buffer unchanged) what would not fit
// with its two closing zero bytes; the caller logs the refusal. appendProp
// starts a new text (an empty one is stored as 04); extendProp appends to the
// last text (an empty one changes nothing). A property adds its full name and
// its value together or nothing.
bool appendProp(char* props, const char* text, size_t capacity = kPropsCapacity);
bool extendProp(char* props, const char* text, size_t capacity = kPropsCapacity);
bool addStaticProperty(char* props, const char* name, const char* value,
                       size_t capacity = kPropsCapacity);
bool addDynamicProperty(char* props, const char* name, const char* value,
                        size_t capacity = kPropsCapacity);

// The same additions from a remembered end. The functions above measure the
// content (propsLen) on every call, so n additions cost n scans of a growing
// buffer; a writer measures once when it is made and then keeps the end
// itself, so filling the buffer costs the bytes added. It writes exactly the
// bytes, and refuses exactly what, the functions above would (they are made
// of it). While a writer is in use nothing else may change the buffer: the
// run makes one for each block whose pairs it adds, and drops it after.
class PropsWriter {
public:
    explicit PropsWriter(char* props, size_t capacity = kPropsCapacity);
    bool append(const char* text);
    bool extend(const char* text);
    bool addStatic(const char* name, const char* value);
    bool addDynamic(const char* name, const char* value);
    size_t length() const { return length_; }  // == propsLen(props, capacity)

private:
    bool add(const char* prefix, const char* name, const char* value);

    char* props_;
    size_t capacity_;
    size_t length_;
};

// --- Base64 -------------------------------------------------------------
// Decodes one unbroken standard Base64 text into a new block (caller owns it,
// free) and sets outLength to its size: length / 4 * 3, one less for each of
// the last two characters that is "=". An empty text gives a block with
// outLength 0. nullptr when the length is not a multiple of 4 (outLength
// untouched) or on no memory. Characters outside the alphabet decode as 0.
unsigned char* base64_decode(const char* text, size_t length, size_t* outLength);
// Fills the process-wide reverse table; base64_decode calls it on first use.
void build_decoding_table();
