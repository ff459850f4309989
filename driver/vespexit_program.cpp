// EXIT with a program: the program runs through the shell and its standard
// output becomes the map function's result. The program and its arguments
// come from the map and go to the shell as they stand; the map's data is
// handed over either as one shell-quoted argument, so that no data can add
// shell commands, or ("file=") through a private temporary file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/enginealloc.h"
#include "mapfn.h"
#include "vespioex.h"
#include "vesputil.h"

namespace {

const char kTag[] = "vespexit";

// The output buffer grows in steps of this many bytes.
constexpr size_t kOutputStep = 65535;

void Debug(int line, int errnum, const char* message)
{
  fnDoDebug(kTag, line, errnum, message, nullptr, VESP_DEBUG_INFO);
}

// The arguments ask for the data in a file: "file=" after blanks and tabs.
bool FileMode(const char* arguments)
{
  if (arguments == nullptr) return false;
  while (*arguments == ' ' || *arguments == '\t') ++arguments;
  return strncasecmp(arguments, "file=", 5) == 0;
}

// Bytes a text takes in single quotes: each ' becomes '\''.
size_t QuotedLength(const char* text, size_t length)
{
  size_t n = 2;
  for (size_t i = 0; i < length; ++i) n += text[i] == '\'' ? 4 : 1;
  return n;
}

// Appends the text in single quotes at out; returns the end.
char* AppendQuoted(char* out, const char* text, size_t length)
{
  *out++ = '\'';
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\'') {
      memcpy(out, "'\\''", 4);
      out += 4;
    } else {
      *out++ = text[i];
    }
  }
  *out++ = '\'';
  return out;
}

// The private temporary file with the block's input data. Its name goes to
// name (PATH_MAX bytes). 0, or a VESPEXIT_ code.
int WriteInputFile(const RunParmBlock* block, char* name, size_t size)
{
  const char* dir = gpszVespTmpDir != nullptr && *gpszVespTmpDir != '\0' ? gpszVespTmpDir : "/tmp";
  const char* sep = dir[strlen(dir) - 1] == '/' ? "" : "/";
  int n = snprintf(name, size, "%s%s%ldXXXXXX", dir, sep, static_cast<long>(getpid()));
  if (n < 0 || static_cast<size_t>(n) >= size) {
    name[0] = '\0';
    Debug(__LINE__, ENAMETOOLONG, "VespExit(); No temporary file name.");
    return VESPEXIT_TMP_NAME;
  }
  // mkstemp creates the file exclusively with mode 0600: it cannot be a
  // link planted beforehand, nor can another user read the data.
  int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) {
    Debug(__LINE__, errno, "VespExit(); Unable to create the temporary file.");
    name[0] = '\0';
    return VESPEXIT_TMP_CREATE;
  }
  const char* data = static_cast<const char*>(block->pInput);
  size_t left = data != nullptr ? block->dwInputLen : 0;
  while (left > 0) {
    ssize_t written = write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      Debug(__LINE__, written < 0 ? errno : EIO, "VespExit(); Unable to write the temporary file.");
      close(fd);
      unlink(name);
      name[0] = '\0';
      return VESPEXIT_TMP_WRITE;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  if (close(fd) != 0) {
    Debug(__LINE__, errno, "VespExit(); Unable to write the temporary file.");
    unlink(name);
    name[0] = '\0';
    return VESPEXIT_TMP_WRITE;
  }
  return 0;
}

// The shell command: "program arguments 'data'" or "program 'file'". Null
// when it cannot be allocated.
char* BuildCommand(const char* program, const char* arguments, const RunParmBlock* block, const char* file)
{
  if (program == nullptr) program = "";
  size_t programLength = strlen(program);
  if (file != nullptr) {
    size_t fileLength = strlen(file);
    char* command = static_cast<char*>(GlobalAllocPtr(1, programLength + QuotedLength(file, fileLength) + 4));
    if (command == nullptr) return nullptr;
    memcpy(command, program, programLength);
    char* end = command + programLength;
    *end++ = ' ';
    *AppendQuoted(end, file, fileLength) = '\0';
    return command;
  }
  if (arguments == nullptr) arguments = "";
  size_t argumentsLength = strlen(arguments);
  // The data is a text: it ends at its length or at its first NUL.
  const char* data = static_cast<const char*>(block->pInput);
  size_t dataLength = 0;
  if (data != nullptr && block->dwInputLen != 0) {
    const void* nul = memchr(data, '\0', block->dwInputLen);
    dataLength = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - data) : block->dwInputLen;
  }
  size_t size = programLength + 1 + argumentsLength + 4 + (dataLength != 0 ? QuotedLength(data, dataLength) : 0);
  char* command = static_cast<char*>(GlobalAllocPtr(1, size));
  if (command == nullptr) return nullptr;
  char* end = command;
  memcpy(end, program, programLength);
  end += programLength;
  *end++ = ' ';
  memcpy(end, arguments, argumentsLength);
  end += argumentsLength;
  if (dataLength != 0) {
    *end++ = ' ';
    end = AppendQuoted(end, data, dataLength);
  }
  *end = '\0';
  return command;
}

}  // namespace

extern "C" int VespExit(EngineIoContext* context, const char* program, const char* arguments, RunParmBlock* block)
{
  if (block == nullptr) return 0;
  MAPSTORUN* map = context != nullptr ? context->pRun : nullptr;

  // 1. A failure unless the program says otherwise.
  block->nReturn = -1;
  if (map != nullptr) block->dwInstance = map->dwInstance;

  // 2., 3. The data in a temporary file.
  bool fileMode = FileMode(arguments);
  char file[PATH_MAX] = "";
  if (fileMode) {
    int code = WriteInputFile(block, file, sizeof file);
    if (code != 0) {
      block->nReturn = code;
      return 0;
    }
  }

  // 4. The command line.
  char* command = BuildCommand(program, arguments, block, fileMode ? file : nullptr);
  if (command == nullptr) {
    Debug(__LINE__, errno, "VespExit(); Unable to allocate the command line.");
    block->nReturn = VESPEXIT_NO_MEMORY;
    if (fileMode) unlink(file);
    return 0;
  }

  // 5. The program.
  FILE* pipe = popen(command, "re");
  int popenError = errno;
  free(command);
  block->dwOutputLen = 0;
  block->pOutput = nullptr;
  if (pipe == nullptr) {
    Debug(__LINE__, popenError, "VespExit(); Unable to start the program.");
    block->nReturn = VESPEXIT_POPEN;
    if (fileMode) unlink(file);
    return 0;
  }

  // 6. Its standard output, read into a buffer that grows in steps.
  char* output = nullptr;
  size_t capacity = 0;
  size_t length = 0;
  for (;;) {
    if (length == capacity) {
      char* grown = static_cast<char*>(output == nullptr ? GlobalAllocPtr(1, kOutputStep)
                                                          : UGlobalReAllocPtr(output, capacity + kOutputStep, 1));
      if (grown == nullptr || capacity + kOutputStep > UINT32_MAX) {
        if (grown != nullptr) output = grown;
        Debug(__LINE__, ENOMEM, "VespExit(); Unable to allocate the output.");
        free(output);
        pclose(pipe);
        block->nReturn = VESPEXIT_OUTPUT_MEMORY;
        if (fileMode) unlink(file);
        return 0;
      }
      output = grown;
      capacity += kOutputStep;
    }
    size_t got = fread(output + length, 1, capacity - length, pipe);
    length += got;
    if (got == 0) break;
  }

  // 7. The output stays with the block, whatever the program's verdict.
  if (length == 0) {
    free(output);
    output = nullptr;
  }
  block->pOutput = output;
  block->dwOutputLen = static_cast<uint32_t>(length);
  int status = pclose(pipe);
  int pcloseError = errno;
  if (fileMode) unlink(file);
  if (status == 0) {
    block->nReturn = 0;
    return 1;
  }
  char text[80];
  snprintf(text, sizeof text, "VespExit Application Error; Returned: %ld",
           static_cast<long>(status == -1 ? -1 : (status >> 8) & 0xff));
  Debug(__LINE__, status == -1 ? pcloseError : 0, text);
  block->nReturn = VESPEXIT_PROGRAM_FAILED;
  return 0;
}
