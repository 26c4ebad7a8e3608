// Making an install survive a power cut.
//
// A version folder gets its "-complete" name by a rename. The rename is only
// as good as what was written before it: without a flush, a crash shortly
// after may leave the complete name on a folder whose files are empty or
// missing. So everything in the tree is flushed first, then the rename is
// made, then the folder holding the new name is flushed.
#pragma once

// Flushes every regular file and every folder of the tree at path to disk
// (fsync), each folder after what it holds. Links are neither followed nor
// flushed (their folder's flush covers them). 0, or -1 with errno of the
// first failure (the walk still flushes the rest).
int flushTree(const char* path);

// Flushes the folder that holds path's last component, so that a rename or
// creation of that name is on disk. 0, or -1 with errno.
int flushParentFolder(const char* path);
