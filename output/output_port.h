// SPDX-License-Identifier: MIT
// The few calls each system gives the procedure that puts the text in place
// (output_file.cpp), with the same names and meanings on every system:
// output_port_linux.cpp, output_port_windows.cpp and output_port_dos.cpp. The
// build links the one of its system. Each keeps its own handles, paths and
// what it found of the target, from OpenTarget to CloseAll; the procedure
// names the files only by what they are to the run.
#pragma once

#include <cstddef>
#include <cstdio>

#include "output_file.h"

namespace qordext {

namespace port {

// The files of a run, besides the input.
enum class File {
  Target,     // the text file, as OpenTarget opened it
  Temporary,  // beside it: the replacement, or the copy behind writing in place
  Folder      // the target's folder
};

// What a step came to. Each port says beside its calls which errors are a
// refusal; an error it does not name means Failed.
enum class Result {
  Done,
  Refused,  // the system will not do it here, though the target may still be
            // written in place: a right the user lacks, a folder that takes
            // no new file, a file system without the call
  Failed    // a full or failing disk, no handle or memory left, or anything
            // else: the run ends with the old text as it was
};

// What OpenTarget found the target to be: facts, which the procedure's
// table turns into the plan.
struct Target {
  bool absent = false;   // nothing is there: CreateTarget makes it, then OpenTarget opens it
  bool again = false;    // the name led to another file as it was opened: OpenTarget is
                         // called again, once what the run made is taken back
  bool created = false;  // it was absent: CreateTarget made it, empty
  bool regular = false;  // a file with old text to keep: not a device, a FIFO, a terminal
  bool links = false;    // it has more than one name
  bool held = false;     // a descriptor of the caller's leads to it, or another program (or
                         // a right the user lacks) keeps a new file from taking its place
  bool folder_takes_files = false;  // a file may be made beside it and removed again: false
                                    // where the folder may be append-only, is unknown, or
                                    // is none (a descriptor the caller holds)
  bool rights_kept = true;          // what a write of it clears (set-ID bits, a capability) can be
                                    // given back, or it has none
  bool input = false;               // it is the file the run read its configuration from
};

// Notes which file `input`, open, is: what tells it from any other file,
// for OpenTarget to set Target::input by.
void IdentifyInput(std::FILE* input, const PathChar* path);

// Sets the handlers that take back what the run has on disk when it is ended
// from outside (a signal, Ctrl+C, the console closed): they call
// `take_back`, with interruptions held, and end the run.
void CatchInterruptions(void (*take_back)());
// Holds interruptions off, and lets them come again. Each step that changes
// the disk and the run's record together runs between the two, so that an
// interruption comes between steps, never inside one. Holds nest: only the
// outermost release lets them in.
void HoldInterruptions();
void ReleaseInterruptions();

// A binary stream whose bytes go into `buffer`, which holds only NULs,
// `capacity` bytes at most.
std::FILE* OpenMemoryStream(char* buffer, std::size_t capacity);
// Closes it, with every byte written in the buffer. False where a write
// failed or the text did not fit.
bool CloseMemoryStream(std::FILE* stream);

// Opens `path` for writing, never creating or truncating it, and says what
// it is. Where nothing is there, sets `absent` and opens nothing. Refused
// where the target cannot be opened for writing; Failed where it was, but
// what it is could not be found, or the room its text needs is not there.
// The target's facts are set only with Done.
Result OpenTarget(const PathChar* path, Target& target);
// Makes the target that OpenTarget found absent, empty. Refused where
// another program made it meanwhile (OpenTarget is called again); Failed
// where it cannot be created.
Result CreateTarget();
// Reads the first bytes of the existing target, `capacity` at most, into
// `bytes`, and sets `size` to how many there were. Anything but Done where
// it cannot be read, for any reason; `size` still counts the bytes that
// came before a read failed, and is 0 where the file opened is not the
// target.
Result ReadStart(char* bytes, std::size_t capacity, std::size_t& size);
// Makes the temporary file beside the target. Until NameWhole, its name
// (where it has one yet) says that it is not a whole text.
Result CreateTemporary();
// Gives the empty temporary file what the old file is besides its bytes
// (owner, access rights, attributes), so that it can take the old file's
// place. Refused where the system will not give it all.
Result GiveIdentity();
// Gives `file`, just written, back what the write cleared of the old file's
// identity (set-ID bits, a file capability): the target written in place, or
// the temporary file where GiveIdentity gave it that identity (any other
// temporary file has none to get back: Done). Refused where the user may
// not, as on any write of a user who is not the file's owner.
Result GiveBack(File file);
// Writes `size` bytes of the text into `file` from its start. Returns the
// number of bytes written: less than `size` is a failure, which may have
// changed bytes of the file however few it reports.
std::size_t Write(File file, const char* bytes, std::size_t size);
// Puts what has been written to `file` on the disk: its bytes, or for
// File::Folder the names made or changed in it.
bool Flush(File file);
// Gives the temporary file, written and flushed, the name that says it holds
// the whole new text: ".NAME.qordext-XXXXXX", QORDEXT.Tnn. Refused where the
// system gives it no new name in that folder (DOSBox's full folder): it is
// then removed, and the target written in place without it.
Result NameWhole();
// Puts the temporary file, named whole, in the target's place. Refused where
// the system will not rename it over this target, which is then written in
// place behind it instead.
Result Commit();
// Locks the target against other runs that write it in place, waiting for
// one that does, with interruptions let in. Refused where the system keeps
// no such locks.
Result Lock();
// Reserves the room that `size` bytes of the target take, before a byte of
// it changes. Sets `longer` when the target holds more than `size` bytes
// now, with the lock taken.
// Refused where the file system cannot reserve room (it is then written
// without); Failed, with the target as it was, where the disk has no room.
Result Reserve(std::size_t size, bool& longer);
// Cuts the target, written over, to `size` bytes. False where it is not cut:
// it then holds the new text and the rest of the old one.
bool Cut(std::size_t size);
// Where Cut failed, writes the first `size` bytes of the old text back,
// where Reserve kept them because the file system may cut nothing, so that
// the target holds its old text whole again; does nothing where none were
// kept.
void PutBack(std::size_t size);
// Removes `file`, the target or the temporary file, only while its name
// still leads to the file this run made.
void Remove(File file);
// Closes what the port still holds. False where closing a file this run
// wrote failed, or where Remove could not remove a file of this run's.
bool CloseAll();

}  // namespace port
}  // namespace qordext
