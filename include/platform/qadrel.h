// The database-definition reader: user, password and connect string of a
// database named in a database-definition file (format in
// platform/adpora/README.md).
#ifndef VESP_QADREL_H
#define VESP_QADREL_H

constexpr int QADREL_OK = 0;
constexpr int QADREL_NO_FILE = -1013;     // the file cannot be opened
constexpr int QADREL_NO_DATABASE = -1014; // no section of that name
constexpr int QADREL_BAD_FILE = -1015;    // a line that is no section, setting, comment or blank
constexpr int QADREL_BAD_ARGUMENT = -1;

extern "C" {

// 0 and three new texts (an absent setting gives ""), or an error above.
int ExtractDBParms(const char* file, const char* database, char** user, char** password, char** connect);
// Frees the three texts (the password's bytes are wiped first); nulls are ignored.
void FreeExtractDBParms(char* user, char* password, char* connect);

}  // extern "C"

#endif
