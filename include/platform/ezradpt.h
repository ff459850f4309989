// The adapter framework's class library as adapter plug-ins call it: the
// framework objects (map, card, adapter, connection, stream) over the
// engine's object model, their numbered properties, the trace, the exception
// every plug-in failure travels in, the message collection of triggering
// adapters, wildcard and trimming helpers, the two red-black routines of the
// ordered-map template, and the configuration record a plug-in exports.
//
// A framework object wraps an engine object (include/platform/ezrobj.h):
// its properties are the engine object's, so what the driver and the
// launcher set on a card's adapter object is what the plug-in reads, and the
// reverse. The container templates that this interface names (CEzrString)
// are the plug-in's own headers.
#ifndef VESP_EZRADPT_H
#define VESP_EZRADPT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/ezrobj.h"
#include "platform/ezrsys.h"

template <typename T>
class CEzrString;

class CEzrBase;
class CEzrObject;
class CEzrMap;
class CEzrCard;
class CEzrAdapter;
class CEzrConnection;

// The framework's object pointer type of the plug-in entry points.
typedef CEzrBase EZROBJ;

// Framework object kinds (EzrCheckObjectValid); the first five are the
// engine's kinds of the wrapped objects.
constexpr int EZR_OBJ_MAP = 0x1001;
constexpr int EZR_OBJ_CARD = 0x1002;
constexpr int EZR_OBJ_ADAPTER = 0x1003;
constexpr int EZR_OBJ_CONNECTION = 0x1004;
constexpr int EZR_OBJ_STREAM = 0x1005;
constexpr int EZR_OBJ_MESSAGES = 0x1006;
constexpr int EZR_OBJ_TRACE = 0x1007;

// Property types of NewPropertySet.
constexpr int EZR_PROPTYPE_INTEGER = 1;
constexpr int EZR_PROPTYPE_TEXT = 2;

// Framework property numbers the plug-ins and the framework share.
constexpr int EZR_ADPROP_RC = 0;             // adapter, connection: result code of a failure
constexpr int EZR_ADPROP_TEXT = 1;           // adapter, connection: its text
constexpr int EZR_ADPROP_CARD = 2;           // adapter: its card; card: its map
constexpr int EZR_ADPROP_CALL_KIND = 305;    // 14 input, 15 listener, 16 output, 17-20 map functions
constexpr int EZR_ADPROP_ACTION = 306;
constexpr int EZR_ADPROP_307 = 307;
constexpr int EZR_ADPROP_RETRY_ON = 308;
constexpr int EZR_ADPROP_RETRY_COUNT = 309;
constexpr int EZR_ADPROP_RETRY_INTERVAL = 310;
constexpr int EZR_ADPROP_SCOPE = 311;        // 1 map, 2 burst, 4 card
constexpr int EZR_ADPROP_MESSAGES = 316;     // CEzrMessageColl of a triggering adapter
constexpr int EZR_ADPROP_COMMAND = 318;
constexpr int EZR_ADPROP_TRACE = 323;        // CEzrTrace the adapter traces into
constexpr int EZR_ADPROP_GOT_MESSAGES = 324; // a Get delivered a message
constexpr int EZR_ADPROP_GLOBAL_TRANS = 326;
constexpr int EZR_CONPROP_IN_USE = 401;

// Start and stop notifications (CEzrObject::OnNotify).
constexpr int EZR_NOTIFY_GETSTART = 1;
constexpr int EZR_NOTIFY_GETSTOP = 2;
constexpr int EZR_NOTIFY_PUTSTART = 3;
constexpr int EZR_NOTIFY_PUTSTOP = 4;
constexpr int EZR_NOTIFY_LISTENSTART = 5;
constexpr int EZR_NOTIFY_LISTENSTOP = 6;

// One row of a plug-in's error table.
struct EZR_ERR_MSG {
  int32_t nCode;
  const char* pszText;
};

// Every failure of a plug-in, thrown by value. The text comes from the
// thrower's table when its rc is there, else from the framework's own.
// The accessors (GetRC, GetText, GetFunc) are inline in the plug-in's
// template headers.
class CEzrException {
public:
  CEzrException(int rc, const char* function);
  CEzrException(int rc, const char* function, const EZR_ERR_MSG* table, int count);
  int GetRC() const;
  const char* GetText() const;
  const char* GetFunc() const;

private:
  int m_nRC;
  const char* m_pszText;
  const char* m_pszFunc;
};

// The root of every framework object: polymorphic, and known to
// EzrCheckObjectValid from construction to destruction.
class CEzrBase {
public:
  virtual ~CEzrBase();
  int GetKind() const { return m_nKind; }
  CEzrBase(const CEzrBase&) = delete;
  CEzrBase& operator=(const CEzrBase&) = delete;

protected:
  explicit CEzrBase(int kind);

private:
  int m_nKind;
};

// 0 when object is a live framework object of that kind (and the engine
// object it wraps still lives), else EZR_E_OBJECT.
int EzrCheckObjectValid(CEzrBase* object, int kind);

// One numbered property of a framework object, read and written in place.
class CEzrProperty {
public:
  CEzrProperty(EzrObject* handle, int id) : m_hObject(handle), m_nId(id) {}

  // An integer (a text is read as its number); 0 when unset.
  int GetInt() const;
  operator int() const { return GetInt(); }
  // The text, "" when unset; valid until the property changes.
  const char* GetText() const;
  operator CEzrString<char>() const;  // defined with the string template
  // A pointer value; null when unset.
  void* GetPtr() const;
  // The framework object linked or pointed to; null when absent or gone.
  CEzrBase* GetObject() const;
  operator CEzrBase*() const { return GetObject(); }

  // Setting throws CEzrException when the engine refuses.
  CEzrProperty& operator=(int value);
  CEzrProperty& operator=(const char* text);
  CEzrProperty& operator=(const CEzrProperty& other) { return *this = other.GetText(); }
  void SetPtr(void* value);
  void SetObject(CEzrBase* object);

private:
  EzrObject* m_hObject;
  int m_nId;
};

// A framework object over an engine object: map, card, adapter, connection
// or stream. Virtual slots in order: destructor, OnNotify, IntegerMapper,
// TextMapper.
class CEzrObject : public CEzrBase {
public:
  ~CEzrObject() override;

  virtual void OnNotify(int code, int second, CEzrBase* connection);
  virtual int IntegerMapper(int id, int index, int value);
  virtual int TextMapper(int id, int index, CEzrString<char>& text, const char* value);

  CEzrProperty Property(int id) const { return CEzrProperty(m_hObject, id); }
  CEzrProperty operator[](int id) const { return Property(id); }
  // Declares count properties from first with their types (1 integer,
  // 2 text); a value of the other type set later is converted. 0, or -2 for
  // bad arguments.
  int NewPropertySet(int first, int count, const int* types);
  EzrObject* GetHandle() const { return m_hObject; }

  // The framework object that wraps the engine object (the first one made).
  static CEzrObject* FromHandle(EzrObject* handle);

protected:
  // The object wraps handle; with own set it destroys the engine object too.
  CEzrObject(int kind, EzrObject* handle, bool own);

private:
  friend class CEzrProperty;
  EzrObject* m_hObject;
  bool m_bOwn;
};

class CEzrMap : public CEzrObject {
public:
  explicit CEzrMap(EzrObject* map);
};

// A card of a map; it wraps its map as well.
class CEzrCard : public CEzrObject {
public:
  explicit CEzrCard(EzrObject* card);
  ~CEzrCard() override;
  CEzrMap* GetMap() const { return m_pMap; }

private:
  CEzrMap* m_pMap;
};

// One of an adapter's data streams. Failures of the engine stream throw
// CEzrException(-7, "CEzrStream::...").
class CEzrStream : public CEzrObject {
public:
  explicit CEzrStream(EzrObject* stream);
  // Bytes read from the position (0 at the end).
  size_t Read(void* buffer, size_t count);
  void Write(const void* data, size_t count);
  // whence 0 start, 1 current position, 2 end.
  void Seek(long offset, int whence);
  size_t Tell() const;
  int IsEnd() const;
  size_t GetSize() const;
  void SetSize(size_t size);
};

// The adapter object of a card. Its input stream holds the data a Put
// sends (engine property 319), its output stream receives what a Get
// returns (property 320). Virtual slots after CEzrObject's: CompareWatches,
// CompareResources, Get, Put, BeginTransaction, EndTransaction, Listen,
// ValidateProperties, ValidateConnection, CompareConnection.
class CEzrAdapter : public CEzrObject {
public:
  explicit CEzrAdapter(CEzrCard& card);
  ~CEzrAdapter() override;

  int IntegerMapper(int id, int index, int value) override;
  virtual long CompareWatches(const CEzrAdapter& other) = 0;
  virtual long CompareResources(const CEzrAdapter& other) = 0;
  virtual long Get(CEzrConnection& connection) = 0;
  virtual void Put(CEzrConnection& connection) = 0;
  virtual void BeginTransaction(CEzrConnection& connection) = 0;
  virtual void EndTransaction(CEzrConnection& connection, int rollback) = 0;
  virtual long Listen(CEzrConnection& connection) = 0;
  virtual void ValidateProperties() = 0;
  virtual long ValidateConnection(const CEzrConnection& connection) = 0;
  virtual long CompareConnection(const CEzrConnection& connection) = 0;

  CEzrCard& GetCard() const { return *m_pCard; }
  CEzrStream& GetInputStream() { return m_InputStream; }
  CEzrStream& GetOutputStream() { return m_OutputStream; }

private:
  CEzrCard* m_pCard;
  CEzrStream m_InputStream;
  CEzrStream m_OutputStream;
};

// A connection of a plug-in: a free-standing engine connection object that
// lives as long as this object. Virtual slots after CEzrObject's: Connect,
// Disconnect.
class CEzrConnection : public CEzrObject {
public:
  CEzrConnection();
  virtual void Connect(const CEzrAdapter& adapter) = 0;
  virtual void Disconnect() = 0;
};

// A trace: a file or the console. Every call is safe from any thread; a
// closed trace writes nothing, and Close of a closed trace does nothing.
class CEzrTrace : public CEzrBase {
public:
  CEzrTrace();
  ~CEzrTrace() override;
  // file null: the console (standard output). append 0 empties the file.
  // Closes what was open first. 0, or -1 when the file cannot be opened.
  int Open(const char* file, int append, int level);
  void Close();
  int IsOpen() const;
  int GetLevel() const;
  // One line, the format filled like printf.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // One line written when level is at most the trace's level.
  void Printf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Bytes as they are, no line end added.
  void WriteBin(const void* data, size_t count);

private:
  void vline(const char* format, va_list args);
  mutable std::mutex m_Lock;
  void* m_pFile;  // FILE*
  bool m_bConsole;
  int m_nLevel;
};

// The messages a triggering adapter reports (adapter property 316): each an
// id of bytes and an optional text, read back in the order they came.
class CEzrMessageColl : public CEzrBase {
public:
  CEzrMessageColl();
  ~CEzrMessageColl() override;
  // Adds a message; text may be null. The last two are not used. 0, or
  // throws CEzrException(-10) when it cannot be kept.
  int NewMsg(const void* id, long idLength, const char* text, long textLength, const void* reserved1,
             const void* reserved2);
  // 1 when every message has been read.
  int IsEnd() const;
  // The next unread message; any out-pointer may be null. The pointers stay
  // valid while the collection lives. 0, or -1 at the end.
  int GetNext(const unsigned char** id, long* idLength, const char** text, long* textLength);
  // Messages added, read or not.
  long GetCount() const;

private:
  struct Msg {
    std::vector<unsigned char> id;
    std::vector<char> text;  // NUL-terminated; empty when none was given
  };
  mutable std::mutex m_Lock;
  std::vector<Msg*> m_Msgs;
  size_t m_nNext;
};

// The node base of the ordered-map template: colour, a further link the
// framework does not use, parent, left, right. New nodes and the nil
// sentinel have colour 0.
class CEzrKeyListNodeBase {
public:
  CEzrKeyListNodeBase(CEzrKeyListNodeBase* nil, int colour)
      : m_nColour(colour), m_pLink(nil), m_pParent(nil), m_pLeft(nil), m_pRight(nil) {}
  virtual ~CEzrKeyListNodeBase() {}
  int m_nColour;
  CEzrKeyListNodeBase* m_pLink;
  CEzrKeyListNodeBase* m_pParent;
  CEzrKeyListNodeBase* m_pLeft;
  CEzrKeyListNodeBase* m_pRight;
};

// Rebalances the red-black tree after node was linked under parent.
void EzrKeyListFixInsert(CEzrKeyListNodeBase*& root, CEzrKeyListNodeBase* nil, CEzrKeyListNodeBase* node,
                         CEzrKeyListNodeBase* parent);
// Deletes every node of the tree; root is left at nil.
void EzrKeyListEmpty(CEzrKeyListNodeBase*& root, CEzrKeyListNodeBase* nil);

// Wildcards: "*" matches any run of characters, "?" any one character.
// 0 when text matches pattern.
int ezrCompareWildcard(const char* pattern, long patternLength, const char* text, long textLength);
// Writes the part of text that the first "*" of pattern matched (the whole
// text when pattern has no "*" but matches, as "?" positions) into buffer
// with a NUL, its length into *length; buffer holds textLength + 1 bytes.
// 0, or non-zero when text does not match.
int ezrExtractWildcard(const char* pattern, long patternLength, const char* text, long textLength,
                       char* buffer, long* length);
// Removes the characters of set (null: blanks, tabs, line ends) from both
// ends of text in place. flags is not used. Returns text.
char* ezr_strtrim(char* text, const char* set, int flags);

// ---- Plug-in libraries ----
typedef long (*EzrLibraryProc)();
typedef long (*EzrCreateAdapterProc)(EZROBJ** out, EZROBJ* card);
typedef long (*EzrDestroyObjectProc)(EZROBJ* object);
typedef long (*EzrCreateConnectionProc)(EZROBJ** out);

// The record a plug-in exports as "<name>_config".
struct AdapterLibraryConfig {
  uint64_t qwSize;                                       // 0: 160
  EzrLibraryProc pfnInitializeLibrary;                   // 8
  EzrLibraryProc pfnDestroyLibrary;                      // 16
  EzrCreateAdapterProc pfnCreateAdapterInstance;         // 24
  EzrDestroyObjectProc pfnDestroyAdapterInstance;        // 32
  EzrCreateConnectionProc pfnCreateConnectionInstance;   // 40
  EzrDestroyObjectProc pfnDestroyConnectionInstance;     // 48
  void* pReserved56;                                     // 56: empty entry slot
  const char* pszCommandTemplate;                        // 64
  int32_t anSettings[22];                                // 72
};
static_assert(sizeof(AdapterLibraryConfig) == 160);
static_assert(offsetof(AdapterLibraryConfig, pfnInitializeLibrary) == 8);
static_assert(offsetof(AdapterLibraryConfig, pfnDestroyConnectionInstance) == 48);
static_assert(offsetof(AdapterLibraryConfig, pReserved56) == 56);
static_assert(offsetof(AdapterLibraryConfig, pszCommandTemplate) == 64);
static_assert(offsetof(AdapterLibraryConfig, anSettings) == 72);
static_assert(offsetof(AdapterLibraryConfig, anSettings[21]) == 156);

#endif
