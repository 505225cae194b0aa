// SPDX-License-Identifier: MIT
// Replacing the text file on DOS. Its rename cannot replace a file, so the
// new text goes to a temporary file in the target's folder, which is
// committed to the disk and closed; then the old file is deleted and the
// temporary file renamed to its name, and given the old file's attributes.
// Until the delete the old file is whole; between the two steps the new text
// stands whole under the temporary name, QORDEXT.Tnn, so nothing is lost.
#include <stdio.h>
#include <unistd.h>

#include "dos.h"
#include "output_file.h"
#include "text_export.h"

// Ctrl+C (int 23h, dos/start.cpp): ends the run at once, or, while
// `qordext_break_held` is set, is only noted in `qordext_break_pending`.
extern "C" [[noreturn]] void qordext_interrupted();
extern "C" {
volatile unsigned char qordext_break_held;
volatile unsigned char qordext_break_pending;
}

namespace qordext {
namespace {

using dos::Call;
using dos::Registers;

// DOS paths are at most 128 bytes, and there every byte counts.
constexpr int PathCapacity = 128;

// What the run knows of its text file, from CreateOutput to CloseOutput.
struct OutputFile {
  FILE* stream;                  // what the export writes to
  bool replacing;                // false: `stream` is the target itself, or NUL
  bool created;                  // the target did not exist before this run
  bool cut;                      // written in place over a longer old text
  long size;                     // the text's
  const char* target;            // the path given
  char temporary[PathCapacity];  // QORDEXT.Tnn in the target's folder
};

// In .bss, which the start-up clears.
OutputFile Output;

// What a Ctrl+C must undo: the temporary file, while the old text file still
// stands, and a target this run created.
FILE* PendingStream;
const char* PendingTemporary;
const char* PendingCreated;

// int 21h, 4300h: the attributes CX of the file DS:DX.
bool GetAttributes(const char* path, unsigned short& attributes) {
  Registers get;
  get.ax = 0x4300;
  get.dx = dos::Offset(path);
  if (!Call(get)) return false;
  attributes = get.cx;
  return true;
}

// The drive of `path`, 0 for A:.
int DriveOf(const char* path) {
  if (path[0] != '\0' && path[1] == ':') return (path[0] | 0x20) - 'a';
  Registers current;  // int 21h, 19h: the current drive in AL, 0 for A:
  current.ax = 0x1900;
  Call(current);
  return current.ax & 0xFF;
}

// The disk transfer area that find-first fills. Static: DOS keeps its
// address after the call.
unsigned char Found[43];

void SetTransferArea() {
  Registers area;  // int 21h, 1Ah: the disk transfer area is DS:DX
  area.ax = 0x1A00;
  area.dx = dos::Offset(Found);
  Call(area);
}

// The size of the file `path` as its directory entry has it, or -1.
long DirectorySize(const char* path) {
  SetTransferArea();
  Registers find;  // int 21h, 4Eh: find the first file DS:DX, hidden and system too
  find.ax = 0x4E00;
  find.cx = 0x06;
  find.dx = dos::Offset(path);
  if (!Call(find)) return -1;
  return static_cast<long>(Found[0x1A] | Found[0x1B] << 8 |
                           static_cast<unsigned long>(Found[0x1C]) << 16 |
                           static_cast<unsigned long>(Found[0x1D]) << 24);
}

// Where the name in `path` begins: after its last "\", "/" or ":".
int NameStart(const char* path) {
  int start = 0;
  for (int i = 0; path[i] != '\0'; ++i)
    if (path[i] == '\\' || path[i] == '/' || path[i] == ':') start = i + 1;
  return start;
}

// Whether the folder that `path` names a file in is there and is a folder.
// A real DOS says a path through a missing folder, or through a file, is not
// found; DOSBox reads A:\DATA.DB\OUT.TXT as A:\DATA.DB, and would write over
// that file.
bool FolderIsThere(const char* path) {
  int length = NameStart(path);
  if (length > 0 && path[length - 1] != ':') --length;  // without its last "\"
  // The current folder, or a drive's root, is there where the drive is.
  if (length == 0 || path[length - 1] == ':') return true;
  char folder[PathCapacity];
  for (int i = 0; i < length; ++i) folder[i] = path[i];
  folder[length] = '\0';
  unsigned short attributes;
  return GetAttributes(folder, attributes) && (attributes & 0x10) != 0;
}

// How many clusters the folder that `path` names a file in must grow by to
// take `added` new entries, of 32 bytes each, `per_cluster` to a cluster.
// A root's entries are fixed: it never grows, and a full one refuses the
// create. A subfolder's clusters hold at least the entries find-first finds
// there ("." and ".." among them); where they hold more, the room asked for
// is room the disk has.
unsigned FolderGrowth(const char* path, unsigned added, unsigned per_cluster) {
  char pattern[PathCapacity + 4];
  const int start = NameStart(path);
  for (int i = 0; i < start; ++i) pattern[i] = path[i];
  const char All[] = "*.*";
  for (int i = 0; i < static_cast<int>(sizeof All); ++i) pattern[start + i] = All[i];
  SetTransferArea();
  Registers find;  // int 21h, 4Eh: find the first file DS:DX, hidden, system and folders too
  find.ax = 0x4E00;
  find.cx = 0x16;
  find.dx = dos::Offset(pattern);
  unsigned entries = 0;
  bool root = true;
  for (bool more = Call(find); more; more = Call(find)) {
    ++entries;
    if (Found[0x1E] == '.') root = false;  // only a subfolder has "." and ".."
    find.ax = 0x4F00;                      // int 21h, 4Fh: find the next one
  }
  if (root) return 0;
  const unsigned before = (entries + per_cluster - 1) / per_cluster;
  return (entries + added + per_cluster - 1) / per_cluster - before;
}

// Whether the drive of `path` has the free clusters that writing the text
// there takes: `size` bytes of a new file, and what its folder must grow by
// for `added` new entries. Asked before anything is created or deleted:
// DOSBox writes a file for which no cluster is free over the root directory,
// and says it succeeded.
bool HasRoom(const char* path, std::size_t size, unsigned added) {
  Registers space;  // int 21h, 36h: AX sectors a cluster, BX free clusters, CX bytes a sector
  space.ax = 0x3600;
  space.dx = static_cast<unsigned short>(DriveOf(path) + 1);  // 1 for A:
  Call(space);
  if (space.ax == 0xFFFF) return true;  // no such drive: the open says so
  const unsigned long cluster = static_cast<unsigned long>(space.ax) * space.cx;
  if (cluster < 32) return true;  // no FAT to count: the writes say it
  const unsigned long needed = (size + cluster - 1) / cluster +
                               FolderGrowth(path, added, static_cast<unsigned>(cluster / 32));
  return needed <= space.bx;
}

// Whether standard output is the target itself, as after
// "QORDEXT IN.BIN OUT.TXT > OUT.TXT". DOS has no call that tells whether two
// handles name one file, so the console is made to show it: it writes its
// next line break now and commits it (int 21h, 68h), and the target's
// directory entry grows by those two bytes only if it is the console's file.
bool ConsoleIsTarget(const char* path) {
  Registers console;  // int 21h, 4400h: device information of handle 1
  console.ax = 0x4400;
  console.bx = 1;
  if (!Call(console) || (console.dx & 0x80) != 0) return false;  // bit 7: a device
  if ((console.dx & 0x3F) != DriveOf(path)) return false;        // bits 0 to 5: the file's drive
  fsync(1);
  const long before = DirectorySize(path);
  if (before < 0 || !dos::WriteLineBreakAhead() || fsync(1) != 0) return false;
  return DirectorySize(path) == before + 2;
}

// QORDEXT.T00 to QORDEXT.T99, in the target's folder: 8.3 names that say
// whose they are. Each is created only if it does not exist: one left by a
// power cut may hold the only copy of a text, and a folder or a read-only
// file of that name is no temporary file. Any name that cannot be created is
// skipped. The file is made with `attributes`, which the rename keeps.
FILE* CreateTemporary(const char* target, unsigned short attributes,
                      char (&temporary)[PathCapacity]) {
  const int folder = NameStart(target);
  constexpr char Name[] = "QORDEXT.T00";
  if (folder + static_cast<int>(sizeof Name) > PathCapacity) return nullptr;
  for (int i = 0; i < folder; ++i) temporary[i] = target[i];
  for (int i = 0; i < static_cast<int>(sizeof Name); ++i) temporary[folder + i] = Name[i];
  char* const digits = temporary + folder + sizeof Name - 3;
  for (int number = 0; number < 100; ++number) {
    digits[0] = static_cast<char>('0' + number / 10);
    digits[1] = static_cast<char>('0' + number % 10);
    // Looked up first: DOSBox's create-new makes a file beside a folder of
    // the same name.
    unsigned short existing;
    if (GetAttributes(temporary, existing)) continue;
    Registers create;  // int 21h, 5Bh: create the new file DS:DX with attributes CX
    create.ax = 0x5B00;
    create.cx = attributes;
    create.dx = dos::Offset(temporary);
    if (!Call(create)) continue;
    if (FILE* file = fdopen(create.ax, "wb")) return file;
    Registers close;  // int 21h, 3Eh: close handle BX; no stream is free for it
    close.ax = 0x3E00;
    close.bx = create.ax;
    Call(close);
    remove(temporary);
    return nullptr;
  }
  return nullptr;
}

// A test build raises a critical error and then a Ctrl+C here, which DOSBox
// cannot make happen: the first must be answered "Fail", the second must put
// the files back as they were.
void TestInterruptions() {
#if defined(QORDEXT_TEST_BREAK)
  unsigned short answer = 0x0000;  // AH: a read error on drive A:
  asm volatile("int $0x24" : "+a"(answer) : : "memory");
  if ((answer & 0xFF) != 3) dos::Exit(99);
  asm volatile("int $0x23" : : : "memory");
#endif
}

OutputOpening Create(const char* path, std::size_t size, OutputFile& output) {
  // What DOS refuses to open or create over, DOSBox does not always: a path
  // through a missing folder or a file, a directory or a volume label (whose
  // name a create would add a file entry beside) and a read-only file are
  // refused before anything is created, and before the room is looked for.
  if (!FolderIsThere(path)) return OutputOpening::NotCreated;
  unsigned short attributes = 0;
  const bool exists = GetAttributes(path, attributes);
  if (exists && (attributes & 0x19) != 0) return OutputOpening::NotCreated;
  // An existing file or a device, opened without truncating it: it can be
  // written, and an existing one keeps its bytes until the end.
  FILE* target = fopen(path, "r+b");
  output.target = path;
  // A device (NUL, CON, PRN) is written as it is.
  if (target != nullptr && isatty(fileno(target))) {
    output.stream = PendingStream = target;
    return OutputOpening::Open;
  }
  if (target != nullptr)
    fclose(target);  // opened for writing, never written
  else if (exists)
    return OutputOpening::NotCreated;
  output.created = target == nullptr;
  // The console's own file: deleting or writing it through a second handle
  // would leave the handle COMMAND holds pointing at clusters that are no
  // longer the file's. The console is all it gets, as when a text and the
  // console share a file on other systems; the text goes to NUL.
  if (!output.created && ConsoleIsTarget(path)) {
    output.stream = PendingStream = fopen("NUL", "wb");
    return output.stream != nullptr ? OutputOpening::Open : OutputOpening::NotCreated;
  }
  // The temporary file's entry, and a new target's.
  if (!HasRoom(path, size, output.created ? 2 : 1)) return OutputOpening::NotPrepared;
  // A new target is made now: a name that cannot be created is said before
  // anything is echoed.
  if (output.created) {
    target = fopen(path, "wb");
    if (target == nullptr) return OutputOpening::NotCreated;
    fclose(target);
    PendingCreated = path;
  }
  // The new file keeps the old one's hidden and system attributes, and is
  // marked for backup, as DOS marks every file it writes.
  output.stream = CreateTemporary(path, static_cast<unsigned short>((attributes & 0x06) | 0x20),
                                  output.temporary);
  if (output.stream != nullptr) {
    PendingStream = output.stream;
    PendingTemporary = output.temporary;
    output.replacing = true;
    return OutputOpening::Open;
  }
  // No new file can be made in its folder (a full root directory, a
  // write-protected disk): in place, over the old bytes, which the room
  // found above covers; the file is cut to the text's length at the end,
  // only where it was longer.
  const long old_size = DirectorySize(path);
  output.size = static_cast<long>(size);
  output.cut = old_size > output.size;
  // From the first byte written to the commit, a Ctrl+C waits.
  qordext_break_held = 1;
  output.stream = PendingStream = fopen(path, "r+b");
  if (output.stream != nullptr) {
    TestInterruptions();
    return OutputOpening::Open;
  }
  qordext_break_held = 0;
  if (output.created) remove(path);
  PendingCreated = nullptr;
  return OutputOpening::NotCreated;
}

// Cuts the file open as `handle` at its position, with a write of no bytes
// (int 21h, 40h, CX = 0).
bool Cut(int handle) {
  Registers cut;
  cut.ax = 0x4000;
  cut.bx = static_cast<unsigned short>(handle);
  return Call(cut);
}

bool Close(OutputFile& output) {
  bool written = ferror(output.stream) == 0;
  TestInterruptions();
  // Written in place: the old text's end, past the new one's, goes, and the
  // file is on the disk before the run says so. DOSBox cuts no file on a
  // disk image: the run then says the file could not be written.
  if (written && !output.replacing && !isatty(fileno(output.stream)))
    written = (!output.cut || Cut(fileno(output.stream))) && fsync(fileno(output.stream)) == 0 &&
              (!output.cut || DirectorySize(output.target) == output.size);
  // The new text goes to the disk before the old one is deleted.
  if (written && output.replacing) written = fsync(fileno(output.stream)) == 0;
  if (fclose(output.stream) != 0) written = false;
  output.stream = PendingStream = nullptr;
  if (!output.replacing) {
    PendingCreated = nullptr;
    // Written in place and committed: a Ctrl+C held meanwhile ends the run.
    qordext_break_held = 0;
    if (qordext_break_pending) qordext_interrupted();
    return written;
  }
  if (written) {
    // From here a Ctrl+C keeps the temporary file: once the old file is
    // deleted it holds the only copy of the text, and is kept even if the
    // rename fails.
    PendingTemporary = PendingCreated = nullptr;
    if (remove(output.target) == 0) {
      if (rename(output.temporary, output.target) == 0) return true;
      // A new target held nothing: the temporary file is no only copy.
      if (!output.created) return false;
    }
  }
  remove(output.temporary);
  if (output.created) remove(output.target);
  PendingTemporary = PendingCreated = nullptr;
  return false;
}

}  // namespace

OutputOpening CreateOutput(const char* path, const ConfigImage& image, FILE*& stream) {
  const OutputOpening opening = Create(path, TextSize(image), Output);
  stream = Output.stream;
  return opening;
}

bool CloseOutput() { return Close(Output); }

}  // namespace qordext

// Ctrl+C: the temporary file goes, and the target is left as it was. A target
// written in place keeps what was written, as after any failure there.
extern "C" [[noreturn]] void qordext_interrupted() {
  using namespace qordext;
  if (PendingStream != nullptr) fclose(PendingStream);  // DOS removes no open file cleanly
  if (PendingTemporary != nullptr) remove(PendingTemporary);
  if (PendingCreated != nullptr) remove(PendingCreated);
  dos::Exit(1);
}
