// aqadmin: makes users, object types, queue tables, queues and subscribers
// in a database of the Oracle client stand-in.
//
//   aqadmin [--db FILE | CONNECT] user NAME [--dba]    (password: first line of standard input)
//   aqadmin [--db FILE | CONNECT] type OWNER.NAME ATTR:KIND...
//   aqadmin [--db FILE | CONNECT] queue-table OWNER.NAME [--type OWNER.TYPE] [--multiple] [--priority]
//   aqadmin [--db FILE | CONNECT] queue OWNER.NAME OWNER.TABLE
//   aqadmin [--db FILE | CONNECT] subscriber OWNER.QUEUE CONSUMER
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ociadmin.h"

namespace {

// Gives 2, so a script can tell a malformed command line from an operation that failed, which ends
// with 1.
int usage() {
  std::fputs(
      "usage: aqadmin (--db FILE | CONNECT) COMMAND ...\n"
      "  user NAME [--dba]                         password from the first line of standard input\n"
      "  type OWNER.NAME ATTR:KIND...              KIND: VARCHAR2 NUMBER DATE RAW CLOB\n"
      "  queue-table OWNER.NAME [--type OWNER.TYPE] [--multiple] [--priority]\n"
      "  queue OWNER.NAME OWNER.TABLE\n"
      "  subscriber OWNER.QUEUE CONSUMER\n",
      stderr);
  return 2;
}

// Turns the Oracle error number of an ociAdmin call into an exit status. It takes ownership of
// message, which must come from malloc or be null, as free accepts both.
int report(int rc, char* message) {
  if (rc != 0) std::fprintf(stderr, "aqadmin: %s\n", message ? message : "failed");
  std::free(message);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  std::string path;
  size_t i = 0;
  if (args[0] == "--db") {
    // A file and a command must follow --db; whether the command has its own operands is checked
    // in its branch.
    if (args.size() < 3) return usage();
    path = args[1];
    i = 2;
  } else {
    // The result is a malloc'd string, copied into path and freed at once, so the later returns
    // have nothing to release.
    char* p = ociDatabasePath(args[0].c_str());
    if (!p) {
      std::fprintf(stderr, "aqadmin: %s names no database\n", args[0].c_str());
      return 1;
    }
    path = p;
    std::free(p);
    i = 1;
  }
  // The increment leaves i at the first operand. For "--db f user bob --dba", i goes from 2 to 3
  // and rest becomes {bob, --dba}.
  std::string command = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  char* message = nullptr;
  if (command == "user") {
    if (rest.empty() || rest.size() > 2 || (rest.size() == 2 && rest[1] != "--dba")) return usage();
    char line[256];
    if (!std::fgets(line, sizeof line, stdin)) {
      std::fputs("aqadmin: no password on standard input\n", stderr);
      return 1;
    }
    // Cuts at the first CR or LF, so input with Windows line ends gives the same password. Without
    // a line end strcspn gives the length, and the existing terminator is written again.
    line[std::strcspn(line, "\r\n")] = 0;
    int rc = ociAdminCreateUser(path.c_str(), rest[0].c_str(), line, rest.size() == 2, &message);
    // Unlike memset, explicit_bzero is not optimized away for a buffer that is no longer read.
    explicit_bzero(line, sizeof line);
    return report(rc, message);
  }
  if (command == "type") {
    if (rest.size() < 2) return usage();
    std::vector<const char*> attrs;
    // The pointers borrow from rest, which must stay unchanged until the call below has returned.
    for (size_t k = 1; k < rest.size(); ++k) attrs.push_back(rest[k].c_str());
    return report(ociAdminCreateType(path.c_str(), rest[0].c_str(), attrs.data(), static_cast<int>(attrs.size()),
                                     &message),
                  message);
  }
  if (command == "queue-table") {
    if (rest.empty()) return usage();
    // A null type asks for a queue table with RAW payloads.
    const char* type = nullptr;
    int multiple = 0, priority = 0;
    for (size_t k = 1; k < rest.size(); ++k) {
      // A trailing --type without a value fails this test, matches no later branch and ends in
      // usage.
      if (rest[k] == "--type" && k + 1 < rest.size())
        type = rest[++k].c_str();
      else if (rest[k] == "--multiple")
        multiple = 1;
      else if (rest[k] == "--priority")
        priority = 1;
      else
        return usage();
    }
    return report(ociAdminCreateQueueTable(path.c_str(), rest[0].c_str(), type, multiple, priority, &message),
                  message);
  }
  if (command == "queue") {
    if (rest.size() != 2) return usage();
    return report(ociAdminCreateQueue(path.c_str(), rest[0].c_str(), rest[1].c_str(), &message), message);
  }
  if (command == "subscriber") {
    if (rest.size() != 2) return usage();
    return report(ociAdminAddSubscriber(path.c_str(), rest[0].c_str(), rest[1].c_str(), &message), message);
  }
  return usage();
}
