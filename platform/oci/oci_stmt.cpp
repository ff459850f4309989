// Statements: a session's queries of the data dictionary, with bound values
// and defined output columns. The statement text is run by SQLite after a
// small translation: each placeholder ":name" becomes a numbered parameter
// (by position, as the client library binds), the schema prefix "sys." of
// the dictionary views is dropped, and a trailing FOR UPDATE is dropped.
// A session may read the dictionary views and nothing else.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "oci_internal.h"

using namespace oci;

namespace {

// Carries a statement from its text to rows in the caller's buffers. Preparing only translates the
// text; executing compiles it on the server's connection and copies in the bound values; each
// fetch steps SQLite once and writes the defined columns. Binds and defines hold pointers into the
// caller's memory, so bind buffers must be valid at the execute and define buffers at each fetch.
// The order is prepare, bind, execute, define, fetch, and flags on the statement refuse calls that
// come too early. Stepping and compiling happen under the server's mutex.
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#'; }

// Translates the statement; false for a text SQLite cannot be given (an
// unterminated literal).
bool translate(const std::string& in, std::string* out, std::vector<std::string>* places) {
  // For example, "SELECT a FROM sys.v WHERE b = :x FOR UPDATE;" becomes "SELECT a FROM v WHERE b =
  // ?1 " and places holds "X".
  out->clear();
  places->clear();
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    // Quoted text is copied whole, so a colon or "sys." inside it is not changed.
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      for (;;) {
        if (j >= in.size()) return false;
        if (in[j] == c) {
          // A doubled quote stands for one quote inside the text and does not end it: in 'it''s'
          // the scan jumps over the pair and stops at the last quote.
          if (j + 1 < in.size() && in[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      out->append(in, i, j + 1 - i);
      i = j + 1;
      continue;
    }
    if (c == ':' && i + 1 < in.size() && identChar(in[i + 1])) {
      size_t j = i + 1;
      while (j < in.size() && identChar(in[j])) ++j;
      // Each occurrence gets a position of its own, even when a name repeats: ":a = :a" becomes
      // "?1 = ?2", and both positions need a bind.
      places->push_back(upper(in.substr(i + 1, j - i - 1)));
      *out += "?" + std::to_string(places->size());
      i = j;
      continue;
    }
    // The character before must not belong to an identifier, so "mysys.x" keeps its text. The test
    // looks at the input, not at what was written so far.
    if ((i == 0 || !identChar(in[i - 1])) && in.size() - i > 4 && strncasecmp(in.c_str() + i, "sys.", 4) == 0) {
      i += 4;
      continue;
    }
    *out += c;
    ++i;
  }
  // A trailing FOR UPDATE: the session's reads take no locks here.
  size_t end = out->find_last_not_of(" \t\r\n;");
  std::string trimmed = end == std::string::npos ? std::string() : out->substr(0, end + 1);
  if (trimmed.size() >= 10 && strncasecmp(trimmed.c_str() + trimmed.size() - 10, "FOR UPDATE", 10) == 0) {
    size_t cut = trimmed.size() - 10;
    // The clause is cut only when it stands as words of its own; text such as "xFOR UPDATE" stays.
    if (cut == 0 || !identChar(trimmed[cut - 1])) trimmed.erase(cut);
  }
  *out = trimmed;
  return true;
}

// Binds one value of a placeholder from the caller's buffer.
bool bindValue(sqlite3_stmt* st, int index, const OCIBind* b) {
  // A null indicator wins over whatever is in the buffer, and a missing buffer also binds NULL.
  // Below, SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller may reuse the buffer once
  // the execute returns.
  if ((b->indicator && *b->indicator == OCI_IND_NULL) || !b->value) return sqlite3_bind_null(st, index) == SQLITE_OK;
  switch (b->dtype) {
    case SQLT_STR: {
      // With a size given, the search for the terminator stops there, so a full buffer without one
      // is accepted: size 4 holding "ABCD" binds four characters.
      size_t n = b->size > 0 ? strnlen(static_cast<const char*>(b->value), static_cast<size_t>(b->size))
                             : std::strlen(static_cast<const char*>(b->value));
      return sqlite3_bind_text(st, index, static_cast<const char*>(b->value), static_cast<int>(n), SQLITE_TRANSIENT) ==
             SQLITE_OK;
    }
    case SQLT_CHR:
    case SQLT_AFC: {
      // These types have no terminator. The length variable is read now, at the execute, and takes
      // precedence over the size given with the bind.
      int n = b->length ? *b->length : b->size;
      return sqlite3_bind_text(st, index, static_cast<const char*>(b->value), n, SQLITE_TRANSIENT) == SQLITE_OK;
    }
    case SQLT_BIN: {
      int n = b->length ? *b->length : b->size;
      return sqlite3_bind_blob(st, index, b->value, n, SQLITE_TRANSIENT) == SQLITE_OK;
    }
    case SQLT_INT: {
      int64_t v = 0;
      // The size picks the width to read, and the value is sign-extended to 64 bits. Another width
      // fails the bind, which the execute reports as 1036.
      switch (b->size) {
        case 1: v = *static_cast<const int8_t*>(b->value); break;
        case 2: v = *static_cast<const int16_t*>(b->value); break;
        case 4: v = *static_cast<const int32_t*>(b->value); break;
        case 8: v = *static_cast<const int64_t*>(b->value); break;
        default: return false;
      }
      return sqlite3_bind_int64(st, index, v) == SQLITE_OK;
    }
    // Binding accepts any type code, so an unsupported one first shows up here, during the
    // execute.
    default: return false;
  }
}

// The statement's bind at that position, or a new one.
OCIBind* findBind(OCIStmt* statement, ub4 position) {
  for (OCIBind* x : statement->binds)
    if (x->position == position) return x;
  auto* b = new OCIBind;
  registerObject(b, OCI_HTYPE_BIND);
  b->position = position;
  statement->binds.push_back(b);
  return b;
}

// Stores addresses only. The value, indicator and length are read when the statement executes, so
// they can be changed between executes without binding again.
void setBind(OCIBind* b, void* value, sb4 size, ub2 type, void* indicator, ub2* length) {
  b->value = value;
  b->size = size;
  b->dtype = type;
  b->indicator = static_cast<sb2*>(indicator);
  b->length = length;
}

}  // namespace

extern "C" {

sword OCIStmtPrepare(OCIStmt* statement, OCIError* error, const OraText* text, ub4 length, ub4 language, ub4) {
  Injection inj("OCIStmtPrepare", "");
  if (inj.fails(error)) return inj.status();
  if (!isLive(statement, OCI_HTYPE_STMT) || !isLive(error, OCI_HTYPE_ERROR)) return OCI_INVALID_HANDLE;
  error->clear();
  if (!text || language != OCI_NTV_SYNTAX) return error->fail(21560);
  // The compiled statement of the earlier text must go before the text is replaced. SQLite does
  // not see the new text yet, so apart from an unterminated literal, syntax errors come from the
  // execute.
  statement->finalize();
  statement->text.assign(reinterpret_cast<const char*>(text), length);
  if (!translate(statement->text, &statement->sql, &statement->places)) return error->fail(900, "unterminated text");
  statement->prepared = true;
  // Defines and fetches check this flag and are refused until the new text has been executed.
  statement->executed = false;
  statement->done = false;
  return inj.done(error);
}

sword OCIBindByPos(OCIStmt* statement, OCIBind** bind, OCIError* error, ub4 position, dvoid* value, sb4 size,
                   ub2 type, dvoid* indicator, ub2* length, ub2*, ub4, ub4*, ub4) {
  char args[48];
  std::snprintf(args, sizeof args, "pos=%u type=%u", position, type);
  Injection inj("OCIBindByPos", args);
  if (inj.fails(error)) return inj.status();
  if (!isLive(statement, OCI_HTYPE_STMT) || !isLive(error, OCI_HTYPE_ERROR) || !bind) return OCI_INVALID_HANDLE;
  error->clear();
  if (!statement->prepared) return error->fail(24338);
  // The positions come from the translated text, which is why the statement must be prepared
  // first. With two placeholders, 1 and 2 are accepted, while 0 and 3 give 1036.
  if (position < 1 || position > statement->places.size()) return error->fail(1036, "no such position");
  OCIBind* b = findBind(statement, position);
  setBind(b, value, size, type, indicator, length);
  *bind = b;
  return inj.done(error);
}

sword OCIStmtExecute(OCISvcCtx* service, OCIStmt* statement, OCIError* error, ub4 iterations, ub4, const dvoid*,
                     dvoid*, ub4) {
  Injection inj("OCIStmtExecute", "");
  if (inj.fails(error)) return inj.status();
  if (!isLive(service, OCI_HTYPE_SVCCTX) || !isLive(statement, OCI_HTYPE_STMT) || !isLive(error, OCI_HTYPE_ERROR))
    return OCI_INVALID_HANDLE;
  error->clear();
  OCIServer* server = service->server;
  if (!isLive(server, OCI_HTYPE_SERVER) || !server->db) return error->fail(3114);
  if (server->user.empty()) return error->fail(1012);
  if (!statement->prepared) return error->fail(24338);
  std::lock_guard<std::recursive_mutex> lock(server->mu);
  // The statement is compiled afresh for each execute, as the service context may now point to
  // another server or attachment.
  statement->finalize();
  statement->executed = false;
  // SQLite asks the authorizer while it compiles, so the flag is needed just around this call. It
  // is dropped at once so that the library's own queries on the same connection are not held to
  // the user's limits.
  server->inUserStatement = true;
  int rc = sqlite3_prepare_v2(server->db, statement->sql.c_str(), -1, &statement->st, nullptr);
  server->inUserStatement = false;
  if (rc != SQLITE_OK) {
    statement->finalize();
    // A refusal by the authorizer is reported as a table that does not exist. Among the other
    // errors, a "no such ..." message gives 904 and the rest give 900.
    if (rc == SQLITE_AUTH) return error->fail(942);
    std::string msg = sqlite3_errmsg(server->db);
    return error->fail(msg.find("no such") != std::string::npos ? 904 : 900, msg);
  }
  // Every position needs a value.
  for (size_t pos = 1; pos <= statement->places.size(); ++pos) {
    const OCIBind* b = nullptr;
    for (const OCIBind* x : statement->binds)
      if (x->position == pos) b = x;
    // Missing values are found before anything runs, and the compiled statement is dropped so that
    // no half-bound one remains. Binds at positions beyond the current placeholders are not looked
    // at.
    if (!b) {
      statement->finalize();
      return error->fail(1008);
    }
    if (!bindValue(statement->st, static_cast<int>(pos), b)) {
      statement->finalize();
      return error->fail(1036, "bad value");
    }
  }
  statement->server = server;
  // The fetch compares this with the server's current count to notice that the connection was
  // replaced.
  statement->attachment = server->attachment;
  statement->executed = true;
  statement->done = false;
  if (sqlite3_column_count(statement->st) == 0 || iterations > 0) {
    // Not a query, or the rows are to be fetched with the execute: the first
    // row is fetched by OCIStmtFetch all the same.
    if (sqlite3_column_count(statement->st) == 0) {
      // A statement without columns would never be run by a fetch, so it is stepped to its end
      // here. It is then marked done, and a fetch on it gives OCI_NO_DATA.
      rc = sqlite3_step(statement->st);
      statement->done = true;
      if (rc != SQLITE_DONE) return sqliteFailure(error, server->db);
    }
  }
  return inj.done(error);
}

sword OCIDefineByPos(OCIStmt* statement, OCIDefine** define, OCIError* error, ub4 position, dvoid* value, sb4 size,
                     ub2 type, dvoid* indicator, ub2* length, ub2* returnCode, ub4) {
  char args[48];
  std::snprintf(args, sizeof args, "pos=%u type=%u size=%d", position, type, size);
  Injection inj("OCIDefineByPos", args);
  if (inj.fails(error)) return inj.status();
  if (!isLive(statement, OCI_HTYPE_STMT) || !isLive(error, OCI_HTYPE_ERROR) || !define) return OCI_INVALID_HANDLE;
  error->clear();
  if (!statement->executed) return error->fail(24338);
  // The column count comes from the compiled statement, so defines can only follow an execute.
  // Positions start at 1, while SQLite counts columns from 0.
  if (position < 1 || static_cast<int>(position) > sqlite3_column_count(statement->st)) return error->fail(1007);
  if (type != SQLT_STR && type != SQLT_CHR && type != SQLT_AFC && type != SQLT_INT && type != SQLT_BIN)
    return error->fail(21560, "type");
  OCIDefine* d = nullptr;
  // A second define of a position changes the existing record, so the fetch writes each column to
  // one place only. Defines stay in the list for the next execute.
  for (OCIDefine* x : statement->defines)
    if (x->position == position) d = x;
  if (!d) {
    d = new OCIDefine;
    registerObject(d, OCI_HTYPE_DEFINE);
    statement->defines.push_back(d);
  }
  d->position = position;
  d->value = value;
  d->size = size;
  d->dtype = type;
  d->indicator = static_cast<sb2*>(indicator);
  d->length = length;
  d->rcode = returnCode;
  *define = d;
  return inj.done(error);
}

sword OCIStmtFetch(OCIStmt* statement, OCIError* error, ub4 rows, ub2 orientation, ub4) {
  Injection inj("OCIStmtFetch", "");
  if (inj.fails(error)) return inj.status();
  if (!isLive(statement, OCI_HTYPE_STMT) || !isLive(error, OCI_HTYPE_ERROR)) return OCI_INVALID_HANDLE;
  error->clear();
  if (!statement->executed || !statement->st) return error->fail(24338);
  if (rows != 1 || orientation != OCI_FETCH_NEXT) return error->fail(21560, "one row at a time");
  // Reached again after the end, the fetch does not step, because SQLite would start the query
  // over. The handle is then left clear, whereas the fetch that first met the end recorded 1403.
  if (statement->done) return OCI_NO_DATA;
  OCIServer* server = statement->server;
  // A detach closes the connection the statement was compiled on, so the statement must not be
  // stepped afterwards, even if the same server handle is attached again.
  if (!isLive(server, OCI_HTYPE_SERVER) || !server->db || server->attachment != statement->attachment)
    return error->fail(3114);
  std::lock_guard<std::recursive_mutex> lock(server->mu);
  int rc = sqlite3_step(statement->st);
  if (rc == SQLITE_DONE) {
    statement->done = true;
    error->inform(1403);
    return OCI_NO_DATA;
  }
  if (rc != SQLITE_ROW) return sqliteFailure(error, server->db);
  bool truncated = false;
  // Columns without a define are passed over. An error inside the loop leaves the earlier columns
  // already written and the row consumed.
  for (OCIDefine* d : statement->defines) {
    int col = static_cast<int>(d->position) - 1;
    if (d->rcode) *d->rcode = 0;
    if (sqlite3_column_type(statement->st, col) == SQLITE_NULL) {
      // Without an indicator the caller could not tell NULL from a value, so this is an error.
      // With one, a string buffer is also set to the empty string; other types keep their old
      // buffer contents.
      if (!d->indicator) return error->fail(1405);
      *d->indicator = OCI_IND_NULL;
      if (d->length) *d->length = 0;
      if (d->dtype == SQLT_STR && d->value && d->size > 0) static_cast<char*>(d->value)[0] = 0;
      continue;
    }
    if (d->indicator) *d->indicator = OCI_IND_NOTNULL;
    if (d->dtype == SQLT_INT) {
      int64_t v = sqlite3_column_int64(statement->st, col);
      switch (d->size) {
        case 1: *static_cast<int8_t*>(d->value) = static_cast<int8_t>(v); break;
        case 2: *static_cast<int16_t*>(d->value) = static_cast<int16_t>(v); break;
        case 4: *static_cast<int32_t*>(d->value) = static_cast<int32_t>(v); break;
        case 8: *static_cast<int64_t*>(d->value) = v; break;
        default: return error->fail(21560, "integer size");
      }
      continue;
    }
    const void* src = d->dtype == SQLT_BIN ? sqlite3_column_blob(statement->st, col)
                                           : static_cast<const void*>(sqlite3_column_text(statement->st, col));
    // The byte count is asked for after the text or blob, since fetching the value may convert it
    // and change its length.
    size_t n = static_cast<size_t>(sqlite3_column_bytes(statement->st, col));
    size_t room = d->size > 0 ? static_cast<size_t>(d->size) : 0;
    // A string keeps one byte for its terminator. With size 10 and a value of 12 bytes, room and
    // copy are 9, the terminator goes to index 9 and the indicator becomes 12.
    if (d->dtype == SQLT_STR) room = room > 0 ? room - 1 : 0;
    size_t copy = n < room ? n : room;
    if (copy && d->value) std::memcpy(d->value, src, copy);
    if (d->dtype == SQLT_STR && d->value && d->size > 0) static_cast<char*>(d->value)[copy] = 0;
    // Fixed-width text is filled up with blanks and has no terminator: "AB" in a buffer of 5
    // becomes "AB" and three blanks.
    if (d->dtype == SQLT_AFC && d->value)
      for (size_t k = copy; k < static_cast<size_t>(d->size); ++k) static_cast<char*>(d->value)[k] = ' ';
    // This is the number of bytes written, without terminator or padding; after a cut the full
    // length is in the indicator.
    if (d->length) *d->length = static_cast<ub2>(copy);
    if (copy < n) {
      truncated = true;
      // The indicator is a signed 16-bit number, so a full length above 32767 does not fit and is
      // given as -2.
      if (d->indicator) *d->indicator = static_cast<sb2>(n > 32767 ? -2 : n);
      if (d->rcode) *d->rcode = 1406;
    }
  }
  // A cut value does not stop the row: the other columns are filled first and the call then
  // succeeds with 1406 as information. This return comes before any injected information is
  // applied.
  if (truncated) {
    error->inform(1406);
    return OCI_SUCCESS_WITH_INFO;
  }
  return inj.done(error);
}

}  // extern "C"
