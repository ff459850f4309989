// The text form of object payloads: one element per attribute, in the
// type's order, separated by CR LF: <NAME>value</NAME>, or <NAME/> for a
// null attribute; "&", "<" and ">" in values stand as "&amp;", "&lt;" and
// "&gt;". A null object is the empty text.
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "adpora_internal.h"
#include "platform/adpora.h"
#include "platform/adporatest.h"
#include "platform/ezradpt.h"

namespace {

// Converts object payloads between database object instances and tagged text, in both directions.
// AdpProcessObject reads the attributes by position, escapes them and writes the finished text
// once; AdpProcessStream reads a whole stream, parses it with element and unescape, and only then
// creates or fills the object. Both need a definition of object kind whose attributes stand in the
// type's own order, because they are addressed by index plus one. AdpProcessStream leaves the
// number of CLOB values in the context, and AdpWriteLobs sets it back to zero.
std::string escape(const char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    switch (p[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += p[i];
    }
  }
  return out;
}

// Fails on an "&" that starts none of the three entities, leaving the part decoded so far in out.
// Decoded output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
bool unescape(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '&') {
      *out += in[i];
      continue;
    }
    static const struct {
      const char* name;
      char c;
    } entities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
    bool found = false;
    for (const auto& e : entities) {
      size_t n = std::strlen(e.name);
      if (in.compare(i, n, e.name) == 0) {
        *out += e.c;
        // The loop's own ++i makes the last step: for "&lt;" at 5, i becomes 8 here and 9 on the
        // next turn.
        i += n - 1;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// The trace passed by the caller goes before the context's; with neither, the message is dropped.
void traceError(VESPADP* context, CEzrTrace* trace, const std::string& text) {
  CEzrTrace* t = trace ? trace : (context ? context->trace : nullptr);
  if (t) t->Printf("*ERR: %s", text.c_str());
}

// The element of one attribute at pos: name and value (null when <NAME/>).
// Leading white space is skipped. False on a malformed element.
bool element(const std::string& text, size_t& pos, std::string* name, std::string* value, bool* null) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos >= text.size() || text[pos] != '<') return false;
  size_t close = text.find('>', pos);
  if (close == std::string::npos) return false;
  std::string tag = text.substr(pos + 1, close - pos - 1);
  if (!tag.empty() && tag.back() == '/') {
    *name = tag.substr(0, tag.size() - 1);
    *null = true;
    pos = close + 1;
    // "</>" gets this far with an empty name and is refused.
    return !name->empty();
  }
  *name = tag;
  *null = false;
  std::string end = "</" + tag + ">";
  // The end tag must repeat the start tag byte for byte: "<Id>5</ID>" fails here, although
  // AdpProcessStream matches attribute names without regard to case.
  size_t stop = text.find(end, close + 1);
  if (tag.empty() || stop == std::string::npos) return false;
  std::string raw = text.substr(close + 1, stop - close - 1);
  // A "<" inside the value means a nested element or an unescaped character, and both are refused.
  // A bare ">" passes.
  if (raw.find('<') != std::string::npos || !unescape(raw, value)) return false;
  pos = stop + end.size();
  return true;
}

}  // namespace

// Collects the complete text before the single Write, so an attribute that cannot be read leaves
// the stream untouched. Returns 0 on success and -1 on failure.
int AdpProcessObject(VESPADP* context, CEzrTrace* trace, CEzrStream& out, Column_Def*& definition, OCIEnv* env,
                     OCIError* error, OCISvcCtx*, void* object, void* indicator, sb2, OCIType*) {
  if (!context || !definition || definition->nKind != ADP_KIND_OBJECT) {
    traceError(context, trace, "AdpProcessObject: no object type definition");
    return -1;
  }
  const sb2* ind = static_cast<const sb2*>(indicator);
  // The first entry of the indicator structure tells whether the object as a whole is null. Such
  // an object writes nothing and still counts as success.
  if (!object || (ind && ind[0] == OCI_IND_NULL)) return 0;
  std::string text;
  for (int i = 0; i < definition->nAttrs; ++i) {
    const OraText* value = nullptr;
    ub4 length = 0;
    boolean isNull = 0;
    // Attribute positions count from 1, while pAttrs counts from 0.
    if (OCIObjectGetAttrText(env, error, object, static_cast<ub4>(i + 1), &value, &length, &isNull) != OCI_SUCCESS) {
      traceError(context, trace, std::string("AdpProcessObject: attribute ") + definition->pAttrs[i].szName);
      return -1;
    }
    // The separator goes before every attribute but the first, so the text does not end in CR LF.
    if (i) text += "\r\n";
    const char* name = definition->pAttrs[i].szName;
    if (isNull)
      text += std::string("<") + name + "/>";
    else
      text += std::string("<") + name + ">" + escape(reinterpret_cast<const char*>(value), length) + "</" + name +
              ">";
  }
  try {
    out.Write(text.data(), text.size());
  } catch (const CEzrException&) {
    traceError(context, trace, "AdpProcessObject: the output stream cannot be written");
    return -1;
  }
  return 0;
}

// Returns 0 when the object is filled, 1 when at least one CLOB attribute got a value, so that
// AdpWriteLobs has something to settle, and -1 on failure. With *object null a new object is made
// and handed back through object; otherwise the given one is overwritten.
int AdpProcessStream(VESPADP* context, CEzrTrace* trace, CEzrStream& in, Column_Def*& definition, OCIEnv* env,
                     OCIError* error, OCISvcCtx* service, void** object, void** indicator, sb2* rawIndicator,
                     OCIType* type) {
  if (!context || !definition || definition->nKind != ADP_KIND_OBJECT || !object || !indicator) {
    traceError(context, trace, "AdpProcessStream: no object type definition");
    return -1;
  }
  std::string text;
  try {
    char buffer[4096];
    for (;;) {
      size_t n = in.Read(buffer, sizeof buffer);
      if (n == 0) break;
      text.append(buffer, n);
    }
  } catch (const CEzrException&) {
    traceError(context, trace, "AdpProcessStream: the input stream cannot be read");
    return -1;
  }
  // Parse the whole text before the object is touched.
  std::vector<std::string> values(static_cast<size_t>(definition->nAttrs));
  // Every attribute starts as null, so one that the text leaves out is set to null just like
  // <NAME/>.
  std::vector<bool> given(values.size(), false), nulls(values.size(), true);
  size_t pos = 0;
  bool empty = true;
  for (;;) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos >= text.size()) break;
    empty = false;
    std::string name, value;
    bool null = false;
    // element moves pos, so the start is kept for the error message.
    size_t at = pos;
    if (!element(text, pos, &name, &value, &null)) {
      traceError(context, trace, "AdpProcessStream: malformed object text at byte " + std::to_string(at));
      return -1;
    }
    int found = -1;
    for (int i = 0; i < definition->nAttrs; ++i)
      if (strcasecmp(definition->pAttrs[i].szName, name.c_str()) == 0) found = i;
    // A repeated attribute is an error rather than a later value winning. As case is ignored, <ID>
    // and <id> count as the same attribute.
    if (found < 0 || given[static_cast<size_t>(found)]) {
      traceError(context, trace, "AdpProcessStream: " + std::string(found < 0 ? "no attribute " : "attribute twice: ") +
                                     name + " in " + definition->szName);
      return -1;
    }
    given[static_cast<size_t>(found)] = true;
    nulls[static_cast<size_t>(found)] = null;
    values[static_cast<size_t>(found)] = value;
  }
  if (!*object) {
    if (OCIObjectNew(env, error, service, type, object, indicator) != OCI_SUCCESS) {
      traceError(context, trace, "AdpProcessStream: OCIObjectNew failed");
      return -1;
    }
  } else if (OCIObjectGetInd(env, error, *object, indicator) != OCI_SUCCESS) {
    traceError(context, trace, "AdpProcessStream: the object given is no object");
    return -1;
  }
  int lobs = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    // A null pointer stands for a null attribute. An empty element <A></A> goes in as a valid
    // pointer with length 0 and so stays distinct from <A/>.
    const OraText* v = nulls[i] ? nullptr : reinterpret_cast<const OraText*>(values[i].c_str());
    if (OCIObjectSetAttrText(env, error, *object, static_cast<ub4>(i + 1), v, static_cast<ub4>(values[i].size())) !=
        OCI_SUCCESS) {
      char msg[512] = "";
      sb4 code = 0;
      OCIErrorGet(error, 1, nullptr, &code, reinterpret_cast<OraText*>(msg), sizeof msg, OCI_HTYPE_ERROR);
      traceError(context, trace, std::string("AdpProcessStream: ") + definition->pAttrs[i].szName + ": " + msg);
      return -1;
    }
    if (!nulls[i] && definition->pAttrs[i].nKind == ADP_KIND_CLOB) ++lobs;
  }
  auto* ind = static_cast<sb2*>(*indicator);
  // Only a text without any element, be it empty or all white space, makes the whole object null.
  // "<A/>" gives an object that is present with a null attribute.
  ind[0] = empty ? OCI_IND_NULL : OCI_IND_NOTNULL;
  if (rawIndicator) *rawIndicator = empty ? OCI_IND_NULL : OCI_IND_NOTNULL;
  // The count is replaced, not added to, so it describes the last object only.
  context->pendingLobs = lobs;
  return lobs ? 1 : 0;
}

// The client keeps large-object values inside the object, so they went with
// the enqueue already; what is left is to check the statement and forget
// them.
namespace {
// Guards gLastLobStatement, which all contexts share.
std::mutex gLobLock;
std::string gLastLobStatement;
}  // namespace

const char* adpTestLastLobStatement() {
  std::lock_guard<std::mutex> lock(gLobLock);
  return gLastLobStatement.c_str();
}

// Writes no data itself: it accepts a statement whose first six characters are SELECT in any case,
// so leading blanks are refused, and clears the pending count.
int AdpWriteLobs(VESPADP* context, CEzrTrace* trace, const char* statement) {
  {
    std::lock_guard<std::mutex> lock(gLobLock);
    // Stored before the check, so a refused statement is recorded too; a null one is recorded as
    // empty text.
    gLastLobStatement = statement ? statement : "";
  }
  if (!context || !statement || strncasecmp(statement, "SELECT", 6) != 0) {
    traceError(context, trace, "AdpWriteLobs: no context or no SELECT statement");
    return -1;
  }
  context->pendingLobs = 0;
  return 0;
}
