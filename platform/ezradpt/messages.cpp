// The message collection of triggering adapters.
#include <cstring>
#include <mutex>
#include <new>

#include "platform/ezradpt.h"

// Collects messages, each an id and an optional text, and hands them out in order of arrival.
// NewMsg appends and GetNext advances a cursor, both under one lock, so adding and reading may
// overlap. The pointers GetNext returns refer to memory the collection owns and end with it.
CEzrMessageColl::CEzrMessageColl() : CEzrBase(EZR_OBJ_MESSAGES), m_nNext(0) {}

CEzrMessageColl::~CEzrMessageColl() {
  for (Msg* m : m_Msgs) delete m;
}

int CEzrMessageColl::NewMsg(const void* id, long idLength, const char* text, long textLength, const void*,
                            const void*) {
  if ((!id && idLength > 0) || idLength < 0 || textLength < 0) throw CEzrException(-8, "CEzrMessageColl::NewMsg");
  Msg* m = nullptr;
  try {
    m = new Msg;
    const unsigned char* bytes = static_cast<const unsigned char*>(id);
    m->id.assign(bytes, bytes + idLength);
    // Null text leaves m->text empty, while an empty text still stores its NUL, so GetNext can
    // tell them apart. "abc" is kept as 4 characters and reported with length 3.
    if (text) {
      m->text.assign(text, text + textLength);
      m->text.push_back('\0');
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Msgs.push_back(m);
  } catch (const std::bad_alloc&) {
    // The list does not hold m yet when an allocation fails, so it is freed here.
    delete m;
    throw CEzrException(-10, "CEzrMessageColl::NewMsg");
  }
  return 0;
}

int CEzrMessageColl::IsEnd() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_nNext >= m_Msgs.size() ? 1 : 0;
}

int CEzrMessageColl::GetNext(const unsigned char** id, long* idLength, const char** text, long* textLength) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_nNext >= m_Msgs.size()) return -1;
  const Msg* m = m_Msgs[m_nNext++];
  if (id) *id = m->id.data();
  if (idLength) *idLength = static_cast<long>(m->id.size());
  if (text) *text = m->text.empty() ? nullptr : m->text.data();
  if (textLength) *textLength = m->text.empty() ? 0 : static_cast<long>(m->text.size() - 1);
  return 0;
}

long CEzrMessageColl::GetCount() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return static_cast<long>(m_Msgs.size());
}
