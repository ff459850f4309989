// Administration of the Oracle client stand-in's databases: users, object
// types, queue tables, queues and subscribers. Used by the queue-admin tool
// (aqadmin), the tests and the demo. Each call opens the database file,
// creating it and its directory when needed, works in one transaction and
// closes it. Names are upper-cased unless given in double quotes
// (OWNER."name"). Results: 0, or an ORA number (with a text in *message when
// message is not null; free it with free()).
#ifndef VESP_OCIADMIN_H
#define VESP_OCIADMIN_H

extern "C" {

// The file of the database a connect string names: the directory of the
// setting VRN_OCI_DATA, else $VRN_HOME_DIR/oracle, else ./oracle, and the
// connect string in lower case with ".db". A connect string other than letters, digits,
// '_', '-' and '.' (not leading) names none: null. Free the result with free().
char* ociDatabasePath(const char* connect);

// A user with its password (kept as a salted hash; compared without regard
// to case). dba non-zero lets the user read the sys.dba_ views.
int ociAdminCreateUser(const char* path, const char* user, const char* password, int dba, char** message);
// An object type OWNER.NAME with attributes "NAME:KIND" (KIND VARCHAR2,
// NUMBER, DATE, RAW or CLOB), in order.
int ociAdminCreateType(const char* path, const char* type, const char* const* attributes, int count,
                       char** message);
// A queue table OWNER.NAME for payloads of objectType (OWNER.TYPE) or RAW
// (null); multiple non-zero makes its queues multi-consumer; priorityOrder
// non-zero orders its messages by priority, then enqueue order (else
// enqueue order alone). Its exception queue AQ$_NAME_E is made with it.
int ociAdminCreateQueueTable(const char* path, const char* table, const char* objectType, int multiple,
                             int priorityOrder, char** message);
// A queue OWNER.NAME in the queue table OWNER.TABLE (same owner).
int ociAdminCreateQueue(const char* path, const char* queue, const char* table, char** message);
// A subscriber (consumer) of a multi-consumer queue.
int ociAdminAddSubscriber(const char* path, const char* queue, const char* consumer, char** message);

}  // extern "C"

#endif
