// The queue-description cache: its key and value.
#include <cstring>

#include "k4aq.h"

namespace {

CEzrString<char> copyOf(const char* text) {
  if (!text) text = "";
  return CEzrString<char>(text, std::strlen(text), 128);
}

}  // namespace

CKaqQdescKey::CKaqQdescKey() : m_strUser(0, 128), m_strConnect(0, 128), m_strQueue(0, 128) {}

CKaqQdescKey::CKaqQdescKey(const char* user, const char* connect, const char* queue)
    : m_strUser(copyOf(user)), m_strConnect(copyOf(connect)), m_strQueue(copyOf(queue)) {}

CKaqQdescKey::CKaqQdescKey(const CKaqQdescKey& other)
    : m_strUser(other.m_strUser), m_strConnect(other.m_strConnect), m_strQueue(other.m_strQueue) {}

CKaqQdescKey& CKaqQdescKey::operator=(const CKaqQdescKey& other) {
  m_strUser = other.m_strUser;
  m_strConnect = other.m_strConnect;
  m_strQueue = other.m_strQueue;
  return *this;
}

int CKaqQdescKey::compare(const CKaqQdescKey& other) const {
  int c = std::strcmp(m_strUser.GetPtr(), other.m_strUser.GetPtr());
  if (c == 0) c = std::strcmp(m_strConnect.GetPtr(), other.m_strConnect.GetPtr());
  if (c == 0) c = std::strcmp(m_strQueue.GetPtr(), other.m_strQueue.GetPtr());
  return c;
}

int CKaqQdescKey::operator<(const CKaqQdescKey& other) const { return compare(other) < 0 ? 1 : 0; }
int CKaqQdescKey::operator>(const CKaqQdescKey& other) const { return compare(other) > 0 ? 1 : 0; }
int CKaqQdescKey::operator==(const CKaqQdescKey& other) const { return compare(other) == 0 ? 1 : 0; }

CKaqQdesc::CKaqQdesc()
    : m_strObjectType(128, 128), m_strQueueName(128, 128), m_strQueueTable(128, 128), m_pTypeDef(nullptr) {}

CKaqQdesc::CKaqQdesc(const CKaqQdesc& other)
    : m_strObjectType(other.m_strObjectType),
      m_strQueueName(other.m_strQueueName),
      m_strQueueTable(other.m_strQueueTable),
      m_pTypeDef(other.m_pTypeDef) {}

CKaqQdesc& CKaqQdesc::operator=(const CKaqQdesc& other) {
  m_strObjectType = other.m_strObjectType;
  m_strQueueName = other.m_strQueueName;
  m_strQueueTable = other.m_strQueueTable;
  m_pTypeDef = other.m_pTypeDef;
  return *this;
}

// Not built yet: the queue look-up is built here.
int CKaqAdapter::_IsRawType() { _kaqThrow(KAQ_E_UNKNOWN, "CKaqAdapter::_IsRawType"); }
