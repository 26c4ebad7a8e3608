// Finding the Tail and Params blocks without reading the package through.
//
// The format puts both blocks at known places: the program image is followed
// directly by the tail marker, and the Params block ends the file (params
// marker, kParamsBlockSize bytes, the params marker reversed as the file's
// last kParamsMarkerLength bytes). Each place is checked byte for byte; where
// a check fails, the marker scan from the file's first byte (scanToMarker)
// decides, as it always has, and one line says so.
//
// For a package in which each marker occurs once, both ways give the same
// place. A package with a marker inside an entry breaks the format (the scan
// would stop inside the entry): there the block at its fixed place is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

// Where the ELF image whose headers start at bytes ends in its file: the
// later of the end of the section header table and the end of the last
// segment's file bytes. None when bytes (size of them) do not hold an ELF
// header of this machine's class and byte order followed by its program
// header table, or when a table's size overflows.
std::optional<uint64_t> elfImageEnd(const unsigned char* bytes, size_t size);

// elfImageEnd of the running executable, read from its headers in memory:
// known before the package file is opened.
std::optional<uint64_t> ownImageEnd();

// Positions stream (the package, opened at its first byte) right after the
// tail marker. Tries imageEnd first, then scans. Returns the bytes from the
// file's first byte through the marker, or -1 when the scan does not find it
// ("Could not find marker: Tail" logged).
long findTailMarker(FILE* stream, const unsigned char* marker, std::optional<uint64_t> imageEnd);

// Positions stream right after the params marker: the Params block at the
// end of the file when its closing marker and its params marker are both in
// place, else the scan's. Returns as findTailMarker ("Params").
long findParamsMarker(FILE* stream, const unsigned char* marker);
