// Paths, strings and the hex codec.
//
// Strings are NUL-terminated byte strings, passed through byte for byte.
// Functions named alloc* return a new heap block owned by the caller (free).
#pragma once

#include <cstddef>

#include "common/limits.h"

// Rewrites "/" to the platform separator in place ("/" here: a no-op).
void toNativePath(char* path);

// Appends "/" (unless dest already ends in one) and the component to dest,
// which holds kPathMax bytes. Returns dest, or nullptr when the result would
// not fit: that is refused, since a cut path could name a different file; it
// is logged ("[Utils] Path too long ...") and the caller fails its step with
// exit code 1.
[[nodiscard]] char* pathcat(char* dest, const char* component);
// As pathcat, for a destination of the given capacity.
[[nodiscard]] char* pathcatN(char* dest, size_t capacity, const char* component);

// Copies the first component into dest (kPathMax bytes) and joins each further
// one with pathcat. Returns dest, or nullptr when the path would not fit
// (logged, as with pathcat).
[[nodiscard]] char* setPath(char* dest, const char* a);
[[nodiscard]] char* setPath(char* dest, const char* a, const char* b);
[[nodiscard]] char* setPath(char* dest, const char* a, const char* b, const char* c);
[[nodiscard]] char* setPath(char* dest, const char* a, const char* b, const char* c, const char* d);
[[nodiscard]] char* setPath(char* dest, const char* a, const char* b, const char* c, const char* d,
              const char* e);

// An absolute path is returned itself; otherwise a new kPathMax block with the
// working directory joined to the path. When the working directory cannot be
// read (or on no memory) the path itself is returned; nullptr when the joined
// path would not fit (logged, as with pathcat).
const char* getAbsoluteExePath(const char* path);

char* allocCopy(const char* text);
// length bytes from start, then a NUL. The range must lie inside the text.
char* allocSubstring(const char* text, int start, int length);
// Position of the n-th occurrence (counted from 1) of c, -1 if there is none.
int indexOf(const char* text, char c, int n);
int lastIndexOf(const char* text, char c);
// flag false: returns text itself. flag true: a new string with a backslash
// before every blank.
const char* escapeSpaces(const char* text, bool flag);

char** getEnvP();

// Lower-case hex of n bytes, then a NUL; out holds 2n+1 bytes. Returns 2n.
int bytesToHex(char* out, const unsigned char* bytes, int n);
// Decodes pairs of hex digits into out and writes a NUL after them. Never
// stores past capacity: decoding stops once only the NUL's byte is left, and a
// text holding capacity or more bytes prints the "writing too far" warning
// with the count it holds. A trailing odd digit is decoded as one digit.
// Returns the number of bytes the text holds, also when only some of them
// fitted: a result of capacity or more means the output was cut (callers size
// the buffer from the text's length, so theirs never is).
int hexToBytes(unsigned char* out, int capacity, const char* hex);
