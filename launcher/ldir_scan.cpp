// Change detection over one directory (scanDir and its companions) and the
// single-file matcher vespFindFiles, both on the one-pass directory scanner.
#include <search.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldir.h"
#include "vesputil.h"

namespace {

// Watches one directory by comparing its regular files with what earlier calls learned, and finds
// files by pattern one match at a time. scanDir reads entries through fileInfo: the first pass
// only records names and times, while later passes hand regular files to checkFileChange and end
// in doDeleteCheck for names no longer met. What must survive between calls lives in DirScanState:
// a search tree keyed by name for lookup and a linked list for the seen marks, each with its own
// copy of the name. A caller repeats scanDir with the same state and passes a null directory to
// release it.
constexpr const char* kTag = "ldir";

void Debug(int line, const char* message, const char* info = nullptr, int err = 0) {
  fnDoDebug(kTag, line, err, message, info, VESP_DEBUG_INFO);
}

// A record whose format takes one text.
void DebugText(int line, const char* format, const char* text) {
  // The buffer is two characters larger than needed because the text replaces the %s: "File: [%s]"
  // with "abc" reserves 10 + 3 = 13 and uses 11. The resize below drops the rest.
  std::string message(strlen(format) + strlen(text), '\0');
  int n = snprintf(message.data(), message.size() + 1, format, text);
  message.resize(n > 0 ? static_cast<size_t>(n) : 0);
  Debug(line, message.c_str());
}

// Strings and kind are reset together, so a kind other than none goes with two valid strings.
// Pointers a caller took from the state earlier are dead after this.
void ClearChange(DirScanState* s) {
  free(s->pszChangedDir);
  free(s->pszChangedFile);
  s->pszChangedDir = s->pszChangedFile = nullptr;
  s->dwChangeKind = FILE_CHANGE_NONE;
}

// The change reported by this call; the name is the state's own copy, so
// it outlives the file's node and entry.
int RecordChange(DirScanState* s, const char* directory, const char* name, uint32_t kind) {
  ClearChange(s);
  s->pszChangedDir = strdup(directory);
  s->pszChangedFile = strdup(name);
  // One copy without the other is dropped as well, so the state holds a complete change or none.
  if (s->pszChangedDir == nullptr || s->pszChangedFile == nullptr) {
    ClearChange(s);
    Debug(__LINE__, "Error: scanDir() - Unable To Record File Change: ", name, ENOMEM);
    return -1;
  }
  s->dwChangeKind = kind;
  return 0;
}

// tfind hands back the tree's slot rather than the node, hence the second dereference. The key
// borrows the name for the comparison only.
FileNode* FindNode(const DirScanState* s, const char* name) {
  FileNode key{const_cast<char*>(name), 0, 0, nullptr};
  void* found = tfind(&key, const_cast<void**>(&s->pFileTree), fileNodeCompare);
  return found != nullptr ? *static_cast<FileNode**>(found) : nullptr;
}

// Also serves as the callback of tdestroy. The node's list entry is left alone, since the list
// owns it.
void FreeNode(void* node) {
  auto* n = static_cast<FileNode*>(node);
  free(n->pszName);
  free(n);
}

// Releases the tracking and then the scanner; the whole state is zero.
int ReleaseAll(DirScanState* s) {
  doCleanup(s);
  return findFile(s, nullptr, nullptr) == 0 ? 0 : -1;
}

// The end of a pass: the first one only learns the files; a later one ends
// with the delete check.
int EndOfPass(DirScanState* s, const char* directory) {
  s->bEndOfPass = 0;
  s->bRewind = 1;
  // The learning pass enters files with a seen mark of 0, so a delete check here would take them
  // all for deleted.
  if (!s->bInitialPassDone) {
    s->bInitialPassDone = 1;
    return 0;
  }
  if (s->pListHead != nullptr && doDeleteCheck(s, directory) != 0) {
    Debug(__LINE__, "Error: scanDir() - In Processing doDeleteCheck().");
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

// The tree's order depends on the name alone, and lookups, insertions and removals must all use
// this same function.
int fileNodeCompare(const void* a, const void* b) {
  return strcmp(static_cast<const FileNode*>(a)->pszName, static_cast<const FileNode*>(b)->pszName);
}

int addNode(DirScanState* s, const char* pszName, ino_t ino, int64_t tModified, FileNode** ppNode) {
  auto* node = static_cast<FileNode*>(calloc(1, sizeof(FileNode)));
  if (node != nullptr) node->pszName = strdup(pszName);
  if (node == nullptr || node->pszName == nullptr) {
    // If the node exists here its name is null, so freeing the node is enough.
    free(node);
    Debug(__LINE__, "Error: addNode() - Unable To Malloc Memory For: ", pszName, ENOMEM);
    return -1;
  }
  node->ino = ino;
  node->tModified = tModified;
  // tsearch returns the slot of an equal name when there is one. A held node other than the new
  // one therefore means a duplicate, and its link to the list entry stays intact.
  void* slot = tsearch(node, &s->pFileTree, fileNodeCompare);
  if (slot == nullptr) {
    FreeNode(node);
    Debug(__LINE__, "Error: addNode() - Unable To Add Item To FileTree: ", pszName, ENOMEM);
    return -1;
  }
  FileNode* held = *static_cast<FileNode**>(slot);
  if (held != node) {
    // Already tracked: the newer status replaces the old.
    FreeNode(node);
    held->ino = ino;
    held->tModified = tModified;
  }
  *ppNode = held;
  return 0;
}

// A node that already has an entry only gets its mark changed, so a name never stands twice in the
// list.
int addToFileList(DirScanState* s, FileNode* pNode, uint32_t bSeen) {
  if (pNode->pEntry != nullptr) {
    pNode->pEntry->bSeen = bSeen;
    return 0;
  }
  auto* entry = static_cast<FileListEntry*>(calloc(1, sizeof(FileListEntry)));
  if (entry != nullptr) entry->pszName = strdup(pNode->pszName);
  if (entry == nullptr || entry->pszName == nullptr) {
    free(entry);
    Debug(__LINE__, "Error: addToFileList() - Unable To Malloc Memory For: ", pNode->pszName, ENOMEM);
    return -1;
  }
  entry->bSeen = bSeen;
  entry->pPrev = s->pListTail;
  if (s->pListTail != nullptr)
    s->pListTail->pNext = entry;
  else
    s->pListHead = entry;
  s->pListTail = entry;
  pNode->pEntry = entry;
  return 0;
}

// Without this mark doDeleteCheck would report the file as deleted at the end of the pass.
int updateFileData(DirScanState* /*s*/, FileNode* pNode) {
  if (pNode->pEntry == nullptr) {
    DebugText(__LINE__, "Error: updateFileData() - Unable To Locate Item In FileList - [%s].", pNode->pszName);
    return -1;
  }
  pNode->pEntry->bSeen = 1;
  return 0;
}

int checkFileChange(DirScanState* s, const char* pszDirectory) {
  const char* name = s->pszName;
  const int64_t modified = static_cast<int64_t>(s->status.st_mtime);
  FileNode* node = FindNode(s, name);
  if (node != nullptr) {
    // Only a later time counts, in whole seconds: with 100 stored, 101 is a modification, while
    // 100 or 99 is none.
    if (node->tModified < modified) {
      node->tModified = modified;
      node->ino = s->status.st_ino;
      if (RecordChange(s, pszDirectory, name, FILE_CHANGE_MODIFIED) != 0) return -1;
    }
    return updateFileData(s, node);
  }
  // A new file enters with mark 1 because this pass has met it; with 0 the delete check ending the
  // same pass would remove it.
  if (addNode(s, name, s->status.st_ino, modified, &node) != 0 || addToFileList(s, node, 1) != 0) return -1;
  return RecordChange(s, pszDirectory, name, FILE_CHANGE_NEW);
}

int deleteNode(DirScanState* s, const char* pszName) {
  FileNode* node = FindNode(s, pszName);
  if (node == nullptr) {
    DebugText(__LINE__, "Error: deleteNode() - Unable To Locate Item In FileTree - [%s].", pszName);
    return -1;
  }
  // tdelete compares names, so the node must stay whole until it has left the tree.
  tdelete(node, &s->pFileTree, fileNodeCompare);
  FreeNode(node);
  return 0;
}

int deleteFileData(DirScanState* s, FileListEntry* pEntry) {
  // The tree comes first because its lookup needs the entry's name. The entry is unlinked even
  // when this fails, which keeps the list consistent.
  int result = deleteNode(s, pEntry->pszName);
  if (pEntry->pPrev != nullptr)
    pEntry->pPrev->pNext = pEntry->pNext;
  else
    s->pListHead = pEntry->pNext;
  if (pEntry->pNext != nullptr)
    pEntry->pNext->pPrev = pEntry->pPrev;
  else
    s->pListTail = pEntry->pPrev;
  free(pEntry->pszName);
  free(pEntry);
  return result;
}

// The first loop marks the unseen files and records the change while their names still exist; the
// second frees them and sets the survivors back to unseen for the next pass.
int doDeleteCheck(DirScanState* s, const char* pszDirectory) {
  for (FileListEntry* e = s->pListHead; e != nullptr; e = e->pNext) {
    if (e->bSeen) continue;
    e->bDeleted = 1;
    if (RecordChange(s, pszDirectory, e->pszName, FILE_CHANGE_DELETED) != 0) return -1;
  }
  int result = 0;
  for (FileListEntry* e = s->pListHead; e != nullptr;) {
    FileListEntry* next = e->pNext;
    if (!e->bDeleted) {
      e->bSeen = 0;
    } else if (deleteFileData(s, e) != 0) {
      Debug(__LINE__, "Error: doDeleteCheck() - In Updating File Tracking List.");
      result = -1;
    }
    e = next;
  }
  return result;
}

int doCleanup(DirScanState* s) {
  tdestroy(s->pFileTree, FreeNode);
  s->pFileTree = nullptr;
  for (FileListEntry* e = s->pListHead; e != nullptr;) {
    FileListEntry* next = e->pNext;
    free(e->pszName);
    free(e);
    e = next;
  }
  s->pListHead = s->pListTail = nullptr;
  ClearChange(s);
  return 0;
}

int printFileList(const DirScanState* s) {
  int count = 0;
  for (const FileListEntry* e = s->pListHead; e != nullptr; e = e->pNext, ++count)
    DebugText(__LINE__, "Info: printFileList() - File: [%s]", e->pszName);
  char text[64];
  snprintf(text, sizeof text, "Info: printFileList() - Files Found: [%d]", count);
  Debug(__LINE__, text);
  return 0;
}

// A change found in mid-pass returns at once with its kind set, and the next call goes on from the
// following entry. A pass that ends without a change returns 0 with kind none.
int scanDir(DirScanState* s, const char* pszDirectory) {
  if (pszDirectory == nullptr) return ReleaseAll(s);
  ClearChange(s);
  for (;;) {
    const int read = fileInfo(s, pszDirectory, static_cast<int>(s->bRewind));
    if (read != 0) {
      if (read == -1 && s->bResetOnError) return ReleaseAll(s);
      // Without an error number the read failed for want of memory: asking
      // again would wait for ever.
      DebugText(__LINE__, "Error: scanDir() - In Processing Directory: %s.", pszDirectory);
      return -1;
    }
    // Tested before the end of the pass, so in this mode the caller handles the entry and the end
    // flag itself and nothing is tracked.
    if (s->bOnePassOnly) return 0;
    if (s->bEndOfPass) return EndOfPass(s, pszDirectory);
    // Cleared only after an entry was read, so a failed read leaves the request to rewind
    // standing.
    s->bRewind = 0;
    if (!s->bRegular) continue;
    if (!s->bInitialPassDone) {
      FileNode* node = nullptr;
      if (addNode(s, s->pszName, s->status.st_ino, static_cast<int64_t>(s->status.st_mtime), &node) != 0) {
        DebugText(__LINE__, "Error: scanDir() - In Monitoring Dir: %s.", pszDirectory);
        DebugText(__LINE__, "Error: scanDir() - In Monitoring New File: %s.", s->pszName);
        return -1;
      }
      if (addToFileList(s, node, 0) != 0) {
        DebugText(__LINE__, "Error: scanDir() -  Unable To Add File: [%s] To Delete List.", s->pszName);
        return -1;
      }
      continue;
    }
    if (checkFileChange(s, pszDirectory) != 0) {
      DebugText(__LINE__, "Error: scanDir() - In Monitoring File Change: %s.", s->pszName);
      return -1;
    }
    if (s->dwChangeKind != FILE_CHANGE_NONE) return 0;
  }
}

// Each successful call gives one match and leaves the scanner open; the caller repeats it until
// bMatchAvailable is 0.
int vespFindFiles(DirScanState* s, const char* pszPath, const char* pszPattern) {
  std::string directory = pszPath != nullptr ? pszPath : "";
  std::string pattern = pszPattern != nullptr ? pszPattern : "";
  if (pszPattern == nullptr) {
    const size_t slash = directory.rfind('/');
    if (slash == std::string::npos) {
      Debug(__LINE__, "vespFileFiles - Error; Unable To Find End Dir Delimiter.");
      return -1;
    }
    if (slash + 1 == directory.size()) {
      Debug(__LINE__, "vespFileFiles - Error; Template Not Found In pszDirName.");
      return -1;
    }
    pattern = directory.substr(slash + 1);
    directory.resize(slash == 0 ? 1 : slash);  // a file of the root keeps "/"
  }
  if (findFile(s, directory.c_str(), pattern.c_str()) != 0) {
    Debug(__LINE__, "vespFindVslFiles() - Error Detected In Doing File Matching For Dir: ", directory.c_str());
    findFile(s, nullptr, nullptr);
    return -1;
  }
  // The end of the matches is no error: the scanner is released here, so the caller has nothing
  // left to close.
  if (s->bEndOfPass) {
    s->bMatchAvailable = 0;
    if (findFile(s, nullptr, nullptr) != 0) {
      Debug(__LINE__, "vespFindVslFiles() - Error Detected In Stopping File Matching For Dir: ", directory.c_str());
      return -1;
    }
    return 0;
  }
  s->bMatchAvailable = 1;
  return 0;
}

}  // extern "C"
