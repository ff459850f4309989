// Server attach, sessions, transactions and the global-transaction manager's
// handles.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oci_internal.h"
#include "platform/ociadmin.h"
#include "platform/ocitest.h"

namespace oci {
// Defined with the queue operations.
sword commitServer(OCIServer* server, OCIError* error);
}  // namespace oci

namespace {

// Attaches a server handle to a database file, logs a user in on it and commits or rolls back its
// work, and keeps one shared set of handles for the global-transaction manager. The calls build on
// each other: attaching opens the connection, beginning a session puts the user on the server
// handle, and a transaction call needs both. Ending the session or detaching rolls back open work
// and clears that user. An injected failure is taken before the handles are checked or touched.
// The shared set sits behind its own mutex, while a server's state is changed under that server's
// recursive mutex.
struct XaHandles {
  OCIEnv* env = nullptr;
  OCIError* err = nullptr;
  OCIServer* srv = nullptr;
  OCISvcCtx* svc = nullptr;
  OCISession* usr = nullptr;
};
std::mutex gXaMutex;
XaHandles gXa;

// The server of a service context with a session begun, or an error status.
sword sessionServer(OCISvcCtx* service, OCIError* error, OCIServer** server) {
  // The error handle must be live before it is cleared or written to, so a bad handle gives only
  // the status, with no error record. After that, a server that is not attached gives 3114 and an
  // attached one without a user gives 1012. The output is set on success alone.
  if (!oci::isLive(service, OCI_HTYPE_SVCCTX) || !oci::isLive(error, OCI_HTYPE_ERROR)) return OCI_INVALID_HANDLE;
  error->clear();
  OCIServer* s = service->server;
  if (!oci::isLive(s, OCI_HTYPE_SERVER) || !s->db) return error->fail(3114);
  if (s->user.empty()) return error->fail(1012);
  *server = s;
  return OCI_SUCCESS;
}

}  // namespace

extern "C" {

sword OCIServerAttach(OCIServer* server, OCIError* error, const OraText* link, sb4 linkLength, ub4 mode) {
  // The link text comes with a length and need not be terminated. A null link, or a length of zero
  // or less, becomes the empty name, which is still passed on to the path lookup.
  std::string name = link ? std::string(reinterpret_cast<const char*>(link), linkLength > 0 ? linkLength : 0) : "";
  oci::Injection inj("OCIServerAttach", "link=" + name);
  if (inj.fails(error)) return inj.status();
  (void)mode;
  if (!oci::isLive(server, OCI_HTYPE_SERVER) || !oci::isLive(error, OCI_HTYPE_ERROR)) return OCI_INVALID_HANDLE;
  error->clear();
  std::lock_guard<std::recursive_mutex> lock(server->mu);
  // A second attach is refused, because overwriting the connection would lose the open one and the
  // transaction token that goes with it.
  if (server->db) return error->fail(24309);
  if (int fail = oci::takeAttachFailure()) return error->fail(fail, "injected");
  char* path = ociDatabasePath(name.c_str());
  if (!path) return error->fail(12154, name);
  std::string detail;
  int openOra = 0;
  sqlite3* db = oci::openDatabase(path, false, server, &openOra, &detail);
  // The path is copied before its buffer is freed, since the buffer is released on both the
  // success and the failure way out.
  std::string file = path;
  std::free(path);
  if (!db) return error->fail(openOra, detail);
  server->db = db;
  server->path = file;
  // Statements remember this count when they execute, so a fetch after a detach and a new attach
  // is refused instead of stepping a statement of the old connection.
  ++server->attachment;
  oci::randomBytes(&server->txn, sizeof server->txn);
  // Masking with INT64_MAX clears the sign bit of the random token, and a zero becomes 1, so the
  // token is always positive and differs from the 0 of a fresh handle.
  server->txn &= INT64_MAX;
  if (server->txn == 0) server->txn = 1;
  oci::reclaimDead(db);
  return inj.done(error);
}

sword OCIServerDetach(OCIServer* server, OCIError* error, ub4) {
  oci::Injection inj("OCIServerDetach", "");
  if (inj.fails(error)) return inj.status();
  if (!oci::isLive(server, OCI_HTYPE_SERVER) || !oci::isLive(error, OCI_HTYPE_ERROR)) return OCI_INVALID_HANDLE;
  std::lock_guard<std::recursive_mutex> lock(server->mu);
  if (!server->db) return error->fail(3114);
  // The rollback has to come before the close because it works through the open connection.
  // Clearing the user afterwards means that a later attach needs a new session before transactions
  // are accepted.
  oci::rollbackServer(server);
  oci::closeDatabase(server->db);
  server->db = nullptr;
  server->user.clear();
  return inj.done(error);
}

sword OCISessionBegin(OCISvcCtx* service, OCIError* error, OCISession* session, ub4 credentials, ub4) {
  oci::Injection inj("OCISessionBegin", "");
  if (inj.fails(error)) return inj.status();
  if (!oci::isLive(service, OCI_HTYPE_SVCCTX) || !oci::isLive(error, OCI_HTYPE_ERROR) ||
      !oci::isLive(session, OCI_HTYPE_SESSION))
    return OCI_INVALID_HANDLE;
  error->clear();
  OCIServer* server = service->server;
  if (!oci::isLive(server, OCI_HTYPE_SERVER) || !server->db) return error->fail(3114);
  if (credentials != OCI_CRED_RDBMS) return error->fail(1017);
  std::lock_guard<std::recursive_mutex> lock(server->mu);
  // The name is looked up in upper case, so "scott" and "SCOTT" are the same user.
  std::string user = oci::upper(session->user);
  bool good = false, dba = false;
  {
    oci::Query q(server->db, "SELECT salt, hash, dba FROM aq_users WHERE name = ?1");
    q.bind(1, user);
    if (q.step() == SQLITE_ROW) {
      std::vector<ub1> salt = q.blob(0), hash = q.blob(1);
      std::vector<ub1> given = oci::passwordHash(salt, session->password);
      // Unequal lengths start the difference at 1, which no later step can clear. The loop gathers
      // the XOR of each byte pair without stopping at the first mismatch: 0x5A against 0x5B adds
      // 1, and equal bytes add 0.
      ub1 diff = given.size() == hash.size() ? 0 : 1;
      for (size_t i = 0; i < given.size() && i < hash.size(); ++i) diff |= given[i] ^ hash[i];
      good = diff == 0;
      dba = q.integer(2) != 0;
    }
  }
  // The bytes are overwritten before clear(), which need not erase them. This happens for a good
  // and a bad password alike, so another attempt must set the password again.
  explicit_bzero(session->password.data(), session->password.size());
  session->password.clear();
  // An unknown user and a wrong password give the same number, so the caller cannot tell which it
  // was.
  if (!good || user.empty()) return error->fail(1017);
  session->begun = true;
  session->server = server;
  server->user = user;
  server->dba = dba;
  service->session = session;
  return inj.done(error);
}

sword OCISessionEnd(OCISvcCtx* service, OCIError* error, OCISession* session, ub4) {
  oci::Injection inj("OCISessionEnd", "");
  if (inj.fails(error)) return inj.status();
  if (!oci::isLive(service, OCI_HTYPE_SVCCTX) || !oci::isLive(error, OCI_HTYPE_ERROR) ||
      !oci::isLive(session, OCI_HTYPE_SESSION))
    return OCI_INVALID_HANDLE;
  error->clear();
  if (!session->begun) return error->fail(1012);
  OCIServer* server = session->server;
  // The server handle may have been freed or detached since the session began. A dead one is left
  // alone, and one without a connection has nothing to roll back, but the session is still marked
  // as ended below.
  if (oci::isLive(server, OCI_HTYPE_SERVER)) {
    std::lock_guard<std::recursive_mutex> lock(server->mu);
    if (server->db) oci::rollbackServer(server);
    server->user.clear();
  }
  session->begun = false;
  session->server = nullptr;
  // The service context may have been given another session meanwhile; that one stays in place.
  if (service->session == session) service->session = nullptr;
  return inj.done(error);
}

sword OCITransCommit(OCISvcCtx* service, OCIError* error, ub4) {
  oci::Injection inj("OCITransCommit", "");
  if (inj.fails(error)) return inj.status();
  OCIServer* server = nullptr;
  sword s = sessionServer(service, error, &server);
  if (s != OCI_SUCCESS) return s;
  std::lock_guard<std::recursive_mutex> lock(server->mu);
  s = oci::commitServer(server, error);
  // Injected information is added only to a commit that worked; a real failure keeps its own
  // status and error record.
  return s == OCI_SUCCESS ? inj.done(error) : s;
}

sword OCITransRollback(OCISvcCtx* service, OCIError* error, ub4) {
  oci::Injection inj("OCITransRollback", "");
  if (inj.fails(error)) return inj.status();
  OCIServer* server = nullptr;
  sword s = sessionServer(service, error, &server);
  if (s != OCI_SUCCESS) return s;
  std::lock_guard<std::recursive_mutex> lock(server->mu);
  oci::rollbackServer(server);
  return inj.done(error);
}

// The name argument is ignored because there is just one shared set. The result is null until
// ociTestOpenXa has filled it, and the handle still belongs to the set, so ociTestCloseXa frees
// it.
OCIEnv* xaoEnv(OraText*) {
  std::lock_guard<std::mutex> lock(gXaMutex);
  return gXa.env;
}

OCISvcCtx* xaoSvcCtx(OraText*) {
  std::lock_guard<std::mutex> lock(gXaMutex);
  return gXa.svc;
}

// Tears down in reverse order of use: session, attachment, then the handles with the environment
// last. The null checks let it run on an empty or half-built set. It takes gXaMutex itself, which
// is not recursive, so a caller must not hold it.
void ociTestCloseXa(void) {
  std::lock_guard<std::mutex> lock(gXaMutex);
  if (gXa.usr && gXa.usr->begun) OCISessionEnd(gXa.svc, gXa.err, gXa.usr, OCI_DEFAULT);
  if (gXa.srv && gXa.srv->db) OCIServerDetach(gXa.srv, gXa.err, OCI_DEFAULT);
  if (gXa.usr) OCIHandleFree(gXa.usr, OCI_HTYPE_SESSION);
  if (gXa.svc) OCIHandleFree(gXa.svc, OCI_HTYPE_SVCCTX);
  if (gXa.srv) OCIHandleFree(gXa.srv, OCI_HTYPE_SERVER);
  if (gXa.err) OCIHandleFree(gXa.err, OCI_HTYPE_ERROR);
  if (gXa.env) OCIHandleFree(gXa.env, OCI_HTYPE_ENV);
  gXa = XaHandles();
}

// Replaces any earlier set and gives 0, the ORA number of the step that failed, or -1 when there
// is no number. Each step runs only if the one before gave OCI_SUCCESS.
int ociTestOpenXa(const char* connect, const char* user, const char* password) {
  ociTestCloseXa();
  std::lock_guard<std::mutex> lock(gXaMutex);
  XaHandles x;
  if (OCIEnvInit(&x.env, OCI_DEFAULT, 0, nullptr) != OCI_SUCCESS) return -1;
  OCIHandleAlloc(x.env, reinterpret_cast<void**>(&x.err), OCI_HTYPE_ERROR, 0, nullptr);
  OCIHandleAlloc(x.env, reinterpret_cast<void**>(&x.srv), OCI_HTYPE_SERVER, 0, nullptr);
  OCIHandleAlloc(x.env, reinterpret_cast<void**>(&x.svc), OCI_HTYPE_SVCCTX, 0, nullptr);
  OCIHandleAlloc(x.env, reinterpret_cast<void**>(&x.usr), OCI_HTYPE_SESSION, 0, nullptr);
  // The set is stored before the attach so that ociTestCloseXa can find and free these handles
  // when a later step fails.
  gXa = x;
  const auto* c = reinterpret_cast<const OraText*>(connect ? connect : "");
  sword st = OCIServerAttach(x.srv, x.err, c, static_cast<sb4>(std::strlen(connect ? connect : "")), OCI_DEFAULT);
  if (st == OCI_SUCCESS) st = OCIAttrSet(x.svc, OCI_HTYPE_SVCCTX, x.srv, 0, OCI_ATTR_SERVER, x.err);
  if (st == OCI_SUCCESS)
    st = OCIAttrSet(x.usr, OCI_HTYPE_SESSION, const_cast<char*>(user ? user : ""),
                    static_cast<ub4>(std::strlen(user ? user : "")), OCI_ATTR_USERNAME, x.err);
  if (st == OCI_SUCCESS)
    st = OCIAttrSet(x.usr, OCI_HTYPE_SESSION, const_cast<char*>(password ? password : ""),
                    static_cast<ub4>(std::strlen(password ? password : "")), OCI_ATTR_PASSWORD, x.err);
  if (st == OCI_SUCCESS) st = OCISessionBegin(x.svc, x.err, x.usr, OCI_CRED_RDBMS, OCI_DEFAULT);
  if (st == OCI_SUCCESS) return 0;
  // The number is read now because closing the set frees the error handle.
  int code = x.err->code() ? x.err->code() : -1;
  // ociTestCloseXa locks the same mutex, so it is released for that call and taken again, since
  // the lock guard will unlock it on return.
  gXaMutex.unlock();
  ociTestCloseXa();
  gXaMutex.lock();
  return code;
}

}  // extern "C"
