// Environment, handles and descriptors, their attributes and the error record.
#include <cstdio>
#include <cstring>

#include "oci_internal.h"

using oci::enterCall;
using oci::isLive;

namespace {

// Makes, frees, sets and reads the handles and descriptors a client program holds as untyped
// pointers. A new object is registered under its type code, and later calls check address and type
// with isLive before they cast. The attribute calls first ask for an injected failure, then check
// the handles, clear the old error and choose by type and attribute; OCIErrorGet reads what they
// recorded. OCIInitialize stores its mode here for the whole process, and OCIEnvInit adds it to
// its own, so it has to come first to have an effect.
ub4 gInitMode = OCI_DEFAULT;

// Takes exactly size bytes and looks for no closing zero, so size must be the true length. A null
// value gives an empty string.
std::string textOf(const void* value, ub4 size) {
  return value ? std::string(static_cast<const char*>(value), size) : std::string();
}

// A 32-bit value passed by address.
bool number(const void* value, sb4* out) {
  if (!value) return false;
  // Copying bytes asks no alignment of the caller's address. On null, *out keeps its value.
  std::memcpy(out, value, sizeof *out);
  return true;
}

// Hands out a pointer into the string itself, not a copy. It holds until the attribute is set
// again or the handle is freed. Empty text gives a null pointer and size 0.
void putText(const std::string& text, void* value, ub4* size) {
  if (value) *static_cast<const OraText**>(value) = text.empty() ? nullptr : reinterpret_cast<const OraText*>(text.c_str());
  if (size) *size = static_cast<ub4>(text.size());
}

void putNumber(sb4 n, void* value) {
  // Writes four bytes, so the caller's variable must be at least that large.
  if (value) std::memcpy(value, &n, sizeof n);
}

// Records a call that has no error handle, with its one numeric argument,
// and gives its injected status (OCI_SUCCESS when there is none).
sword enterTyped(const char* function, const char* argument, ub4 value) {
  char args[32];
  std::snprintf(args, sizeof args, "%s=%u", argument, value);
  // With no error handle to put it in, the planned ORA number is dropped and only the status
  // reaches the caller.
  int ora = 0;
  return enterCall(function, args, &ora);
}

// Registers a handle or descriptor just made and hands it to the caller.
sword handOut(OciHandle* h, ub4 type, dvoid** out, dvoid** userMemory) {
  oci::registerObject(h, type);
  *out = h;
  // No user memory is given out, whatever size was asked for.
  if (userMemory) *userMemory = nullptr;
  return OCI_SUCCESS;
}

}  // namespace

OCIServer::~OCIServer() {
  if (db) {
    // The rollback needs the open connection, so it comes before the close.
    oci::rollbackServer(this);
    oci::closeDatabase(db);
  }
}

// An ordinary memset before release could be optimized away; explicit_bzero is not.
OCISession::~OCISession() { explicit_bzero(password.data(), password.size()); }

// The statement owns its binds and defines. Each leaves the registry before it is deleted, so
// isLive never accepts a freed one.
OCIStmt::~OCIStmt() {
  finalize();
  for (OCIBind* b : binds) {
    oci::forgetObject(b);
    delete b;
  }
  for (OCIDefine* d : defines) {
    oci::forgetObject(d);
    delete d;
  }
}

void OCIStmt::finalize() {
  if (st) sqlite3_finalize(st);
  // Cleared so that a second call, such as the destructor's, does nothing.
  st = nullptr;
}

// msgidRaw is this object's own copy, made in OCIAttrSet.
OCIAQDeqOptions::~OCIAQDeqOptions() {
  if (msgidRaw) oci::freeValue(msgidRaw->env, msgidRaw);
}

// The sender is a member, not a separate allocation. It is registered so that the pointer
// OCIAttrGet gives for it passes isLive like any other agent.
OCIAQMsgProperties::OCIAQMsgProperties() : OciHandle(OCI_DTYPE_AQMSG_PROPERTIES) {
  oci::registerObject(&sender, OCI_DTYPE_AQAGENT);
}

OCIAQMsgProperties::~OCIAQMsgProperties() {
  // The address ends with this object, so it must leave the registry here.
  oci::forgetObject(&sender);
  if (originalMsgid) oci::freeValue(originalMsgid->env, originalMsgid);
}

// The descriptor owns both the message id and the properties, so pointers read from it end with
// it.
OCIAQNfyDescriptor::~OCIAQNfyDescriptor() {
  if (msgid) oci::freeValue(msgid->env, msgid);
  if (properties) {
    oci::forgetObject(properties);
    delete properties;
  }
}

extern "C" {

sword OCIInitialize(ub4 mode, dvoid*, dvoid* (*malocfp)(dvoid*, size_t), dvoid* (*ralocfp)(dvoid*, dvoid*, size_t),
                    void (*mfreefp)(dvoid*, dvoid*)) {
  if (sword st = enterTyped("OCIInitialize", "mode", mode); st != OCI_SUCCESS) return st;
  // Memory functions of the caller's own are not supported, and asking for them is refused before
  // the mode is stored.
  if (malocfp || ralocfp || mfreefp) return OCI_ERROR;
  gInitMode = mode;
  return OCI_SUCCESS;
}

sword OCIEnvInit(OCIEnv** env, ub4 mode, size_t, dvoid** userMemory) {
  if (sword st = enterTyped("OCIEnvInit", "mode", mode); st != OCI_SUCCESS) return st;
  if (!env) return OCI_INVALID_HANDLE;
  auto* e = new OCIEnv;
  // The modes are joined bit by bit, so a flag given to either call counts.
  e->mode = gInitMode | mode;
  oci::registerObject(e, OCI_HTYPE_ENV);
  *env = e;
  if (userMemory) *userMemory = nullptr;
  return OCI_SUCCESS;
}

// There is no error handle here, so failures show only in the status. On failure *handle is left
// as it was.
sword OCIHandleAlloc(const dvoid* parent, dvoid** handle, ub4 type, size_t, dvoid** userMemory) {
  if (sword st = enterTyped("OCIHandleAlloc", "type", type); st != OCI_SUCCESS) return st;
  if (!handle || !isLive(parent, OCI_HTYPE_ENV)) return OCI_INVALID_HANDLE;
  // The parent arrives as const, but statements and subscriptions keep a pointer to it that is
  // not.
  auto* env = static_cast<OCIEnv*>(const_cast<dvoid*>(parent));
  OciHandle* h = nullptr;
  switch (type) {
    case OCI_HTYPE_ERROR: h = new OCIError; break;
    case OCI_HTYPE_SVCCTX: h = new OCISvcCtx; break;
    case OCI_HTYPE_SERVER: h = new OCIServer; break;
    case OCI_HTYPE_SESSION: h = new OCISession; break;
    case OCI_HTYPE_STMT: {
      auto* s = new OCIStmt;
      s->env = env;
      h = s;
      break;
    }
    case OCI_HTYPE_SUBSCRIPTION: {
      auto* s = new OCISubscription;
      s->env = env;
      h = s;
      break;
    }
    // Nothing has been allocated yet, so an unknown type leaves nothing to free.
    default: return OCI_INVALID_HANDLE;
  }
  return handOut(h, type, handle, userMemory);
}

sword OCIHandleFree(dvoid* handle, ub4 type) {
  if (sword st = enterTyped("OCIHandleFree", "type", type); st != OCI_SUCCESS) return st;
  // The type must match the one given at allocation. A second free of the same handle normally
  // ends here, as its address is no longer registered.
  if (!isLive(handle, type)) return OCI_INVALID_HANDLE;
  // Must come before the delete, while the subscription can still be read.
  if (type == OCI_HTYPE_SUBSCRIPTION) oci::unregisterSubscription(static_cast<OCISubscription*>(handle));
  if (type == OCI_HTYPE_ENV) {
    auto* env = static_cast<OCIEnv*>(handle);
    // Values the environment still holds are released along with it, so the list is taken before
    // the environment is deleted.
    for (void* v : env->takeValues()) oci::freeValue(nullptr, v);
  }
  oci::forgetObject(handle);
  // The same address is cast to the base here and to the derived type elsewhere, so OciHandle must
  // stay the first base, with a virtual destructor for the derived clean-up to run.
  delete static_cast<OciHandle*>(handle);
  return OCI_SUCCESS;
}

// Works as OCIHandleAlloc does, but the environment is only checked and not stored in the
// descriptor.
sword OCIDescriptorAlloc(const dvoid* parent, dvoid** descriptor, ub4 type, size_t, dvoid** userMemory) {
  if (sword st = enterTyped("OCIDescriptorAlloc", "type", type); st != OCI_SUCCESS) return st;
  if (!descriptor || !isLive(parent, OCI_HTYPE_ENV)) return OCI_INVALID_HANDLE;
  OciHandle* h = nullptr;
  switch (type) {
    case OCI_DTYPE_AQENQ_OPTIONS: h = new OCIAQEnqOptions; break;
    case OCI_DTYPE_AQDEQ_OPTIONS: h = new OCIAQDeqOptions; break;
    case OCI_DTYPE_AQMSG_PROPERTIES: h = new OCIAQMsgProperties; break;
    case OCI_DTYPE_AQAGENT: h = new OCIAQAgent; break;
    case OCI_DTYPE_AQNFY_DESCRIPTOR: h = new OCIAQNfyDescriptor; break;
    default: return OCI_INVALID_HANDLE;
  }
  return handOut(h, type, descriptor, userMemory);
}

sword OCIDescriptorFree(dvoid* descriptor, ub4 type) {
  if (sword st = enterTyped("OCIDescriptorFree", "type", type); st != OCI_SUCCESS) return st;
  if (!isLive(descriptor, type)) return OCI_INVALID_HANDLE;
  // Same order as for handles: out of the registry first, then deleted.
  oci::forgetObject(descriptor);
  delete static_cast<OciHandle*>(descriptor);
  return OCI_SUCCESS;
}

// A type and attribute that do not go together give 24315, and a value that is null or out of
// range mostly gives 21560. What value means depends on the attribute: text with its size, the
// address of a number, or the pointer itself.
sword OCIAttrSet(dvoid* handle, ub4 type, dvoid* value, ub4 size, ub4 attribute, OCIError* error) {
  char args[64];
  // The record shows sizes and codes but no values, and a password appears only as a mark. The
  // longest result is 57 characters, so 64 bytes are enough.
  std::snprintf(args, sizeof args, "type=%u attr=%u size=%u%s", type, attribute, size,
                attribute == OCI_ATTR_PASSWORD && type == OCI_HTYPE_SESSION ? " value=***" : "");
  oci::Injection inj("OCIAttrSet", args);
  // An injected failure comes before the handle checks, so it takes effect whatever handle was
  // passed.
  if (inj.fails(error)) return inj.status();
  if (!isLive(handle, type) || !isLive(error, OCI_HTYPE_ERROR)) return OCI_INVALID_HANDLE;
  // Without this, OCIErrorGet could report an earlier call's error after a success.
  error->clear();
  sb4 n = 0;
  switch (type) {
    case OCI_HTYPE_SVCCTX: {
      auto* svc = static_cast<OCISvcCtx*>(handle);
      // A server that is not live falls through to the 24315 below, as an unknown attribute does.
      if (attribute == OCI_ATTR_SERVER && isLive(value, OCI_HTYPE_SERVER)) {
        svc->server = static_cast<OCIServer*>(value);
        break;
      }
      if (attribute == OCI_ATTR_SESSION && isLive(value, OCI_HTYPE_SESSION)) {
        auto* session = static_cast<OCISession*>(value);
        // Only a session that has begun may be attached; any other gives "not logged on".
        if (!session->begun) return error->fail(1012);
        svc->session = session;
        break;
      }
      return error->fail(24315);
    }
    case OCI_HTYPE_SESSION: {
      auto* s = static_cast<OCISession*>(handle);
      if (attribute == OCI_ATTR_USERNAME)
        s->user = textOf(value, size);
      else if (attribute == OCI_ATTR_PASSWORD) {
        // Wipes the old password first, since the assignment may release its memory without
        // clearing it.
        explicit_bzero(s->password.data(), s->password.size());
        s->password = textOf(value, size);
      } else
        return error->fail(24315);
      break;
    }
    case OCI_HTYPE_SUBSCRIPTION: {
      auto* s = static_cast<OCISubscription*>(handle);
      switch (attribute) {
        case OCI_ATTR_SUBSCR_NAME: s->name = textOf(value, size); break;
        // The value is the function's address itself, not the address of a variable holding it.
        // The context below is passed in the same way and kept unread.
        case OCI_ATTR_SUBSCR_CALLBACK: s->callback = reinterpret_cast<OCISubscriptionNotify>(value); break;
        case OCI_ATTR_SUBSCR_CTX: s->context = value; break;
        // Accepted without being stored.
        case OCI_ATTR_SUBSCR_PAYLOAD: break;
        case OCI_ATTR_SUBSCR_NAMESPACE:
          if (!number(value, &n)) return error->fail(21560);
          s->nameSpace = static_cast<ub4>(n);
          break;
        case OCI_ATTR_SUBSCR_RECPTPROTO:
          if (!number(value, &n)) return error->fail(21560);
          s->protocol = static_cast<ub4>(n);
          break;
        case OCI_ATTR_SUBSCR_RECPTPRES:
          if (!number(value, &n)) return error->fail(21560);
          s->presentation = static_cast<ub4>(n);
          break;
        default: return error->fail(24315);
      }
      break;
    }
    case OCI_DTYPE_AQENQ_OPTIONS: {
      auto* o = static_cast<OCIAQEnqOptions*>(handle);
      // Of the attributes accepted here, only visibility is stored. The relative message id and
      // the sequence deviation are let through without effect.
      if (attribute == OCI_ATTR_VISIBILITY) {
        if (!number(value, &n) || (n != OCI_ENQ_IMMEDIATE && n != OCI_ENQ_ON_COMMIT)) return error->fail(21560);
        o->visibility = static_cast<ub4>(n);
      } else if (attribute != OCI_ATTR_RELATIVE_MSGID && attribute != OCI_ATTR_SEQUENCE_DEVIATION) {
        return error->fail(24315);
      }
      break;
    }
    case OCI_DTYPE_AQDEQ_OPTIONS: {
      auto* o = static_cast<OCIAQDeqOptions*>(handle);
      switch (attribute) {
        // Consumer names are kept in upper case, as splitName does with queue names. The
        // correlation keeps its case.
        case OCI_ATTR_CONSUMER_NAME: o->consumer = oci::upper(textOf(value, size)); break;
        case OCI_ATTR_CORRELATION: o->correlation = textOf(value, size); break;
        case OCI_ATTR_VISIBILITY:
          if (!number(value, &n) || (n != OCI_DEQ_IMMEDIATE && n != OCI_DEQ_ON_COMMIT)) return error->fail(21560);
          o->visibility = static_cast<ub4>(n);
          break;
        case OCI_ATTR_DEQ_MODE:
          // Modes 1 to 4 and, below, navigation 1 to 3 are let through. A refused value leaves the
          // old setting.
          if (!number(value, &n) || n < 1 || n > 4) return error->fail(21560);
          o->mode = static_cast<ub4>(n);
          break;
        case OCI_ATTR_NAVIGATION:
          if (!number(value, &n) || n < 1 || n > 3) return error->fail(21560);
          o->navigation = static_cast<ub4>(n);
          break;
        case OCI_ATTR_WAIT:
          if (!number(value, &n) || n < -1) return error->fail(21560);
          o->wait = n;
          break;
        case OCI_ATTR_DEQ_MSGID: {
          // The value points to an OCIRaw pointer, not to the OCIRaw. Either may be null, but a
          // raw that is given must be live.
          OCIRaw* raw = value ? *static_cast<OCIRaw**>(value) : nullptr;
          if (raw && !isLive(raw, oci::KIND_RAW)) return error->fail(21560);
          o->msgid.assign(raw ? raw->bytes.begin() : o->msgid.end(),
                          raw ? raw->bytes.begin() + raw->length : o->msgid.end());
          if (raw) {
            // A copy of its own, made once and then reused, lets the caller change or free the raw
            // value that was passed in.
            if (!o->msgidRaw) o->msgidRaw = oci::newRaw(raw->env);
            oci::assignRaw(o->msgidRaw, o->msgid.data(), o->msgid.size());
          }
          break;
        }
        default: return error->fail(24315);
      }
      break;
    }
    case OCI_DTYPE_AQMSG_PROPERTIES: {
      auto* p = static_cast<OCIAQMsgProperties*>(handle);
      switch (attribute) {
        case OCI_ATTR_PRIORITY:
          // Any 32-bit priority is allowed, so it goes straight into the field. Delay and
          // expiration pass through n, so that a refused value never reaches them.
          if (!number(value, &p->priority)) return error->fail(21560);
          break;
        case OCI_ATTR_DELAY:
          if (!number(value, &n) || n < 0) return error->fail(21560);
          p->delay = n;
          break;
        case OCI_ATTR_EXPIRATION:
          if (!number(value, &n) || n < -1) return error->fail(21560);
          p->expiration = n;
          break;
        case OCI_ATTR_CORRELATION: p->correlation = textOf(value, size); break;
        case OCI_ATTR_EXCEPTION_QUEUE: p->exceptionQueue = textOf(value, size); break;
        case OCI_ATTR_SENDER_ID:
          if (value && !isLive(value, OCI_DTYPE_AQAGENT)) return error->fail(21560);
          // A null value removes the sender: the old fields stay, but OCIAttrGet then gives null.
          p->haveSender = value != nullptr;
          if (value) {
            auto* a = static_cast<OCIAQAgent*>(value);
            // The fields are copied, so the caller may free the agent after this call.
            p->sender.name = a->name;
            p->sender.address = a->address;
            p->sender.protocol = a->protocol;
          }
          break;
        case OCI_ATTR_RECIPIENT_LIST: {
          // For this attribute size is the number of agents, not of bytes. Size 0 empties the
          // list, even with a null pointer.
          auto** agents = static_cast<OCIAQAgent**>(value);
          if (size > 0 && !agents) return error->fail(21560);
          // All agents are checked before the old list is cleared. If the third of three is not
          // live, the earlier recipients remain in full.
          for (ub4 i = 0; i < size; ++i)
            if (!isLive(agents[i], OCI_DTYPE_AQAGENT)) return error->fail(21560);
          p->recipients.clear();
          for (ub4 i = 0; i < size; ++i) {
            // Name and address are copied, so the list does not depend on the caller's agents.
            p->recipients.emplace_back();
            p->recipients.back().name = agents[i]->name;
            p->recipients.back().address = agents[i]->address;
          }
          break;
        }
        default: return error->fail(24315);
      }
      break;
    }
    case OCI_DTYPE_AQAGENT: {
      // The protocol is read as a single byte, unlike the four-byte numbers of the other types,
      // and OCIAttrGet writes it the same way.
      auto* a = static_cast<OCIAQAgent*>(handle);
      if (attribute == OCI_ATTR_AGENT_NAME)
        a->name = textOf(value, size);
      else if (attribute == OCI_ATTR_AGENT_ADDRESS)
        a->address = textOf(value, size);
      else if (attribute == OCI_ATTR_AGENT_PROTOCOL && value)
        a->protocol = *static_cast<ub1*>(value);
      else
        return error->fail(24315);
      break;
    }
    default: return error->fail(24315);
  }
  // Reached only when the attribute was accepted; a planned success with info is reported now.
  return inj.done(error);
}

// Text and objects come back as pointers into the handle, which the caller must not free, while
// numbers are copied out. *size is set for text only.
sword OCIAttrGet(const dvoid* handle, ub4 type, dvoid* value, ub4* size, ub4 attribute, OCIError* error) {
  char args[48];
  std::snprintf(args, sizeof args, "type=%u attr=%u", type, attribute);
  oci::Injection inj("OCIAttrGet", args);
  if (inj.fails(error)) return inj.status();
  if (!isLive(handle, type) || !isLive(error, OCI_HTYPE_ERROR)) return OCI_INVALID_HANDLE;
  if (!value) return error->fail(21560);
  error->clear();
  void* h = const_cast<dvoid*>(handle);
  switch (type) {
    case OCI_HTYPE_SVCCTX: {
      auto* svc = static_cast<OCISvcCtx*>(h);
      if (attribute == OCI_ATTR_SERVER)
        *static_cast<OCIServer**>(value) = svc->server;
      else if (attribute == OCI_ATTR_SESSION)
        *static_cast<OCISession**>(value) = svc->session;
      else
        return error->fail(24315);
      break;
    }
    // The user name can be read back, the password cannot.
    case OCI_HTYPE_SESSION:
      if (attribute != OCI_ATTR_USERNAME) return error->fail(24315);
      putText(static_cast<OCISession*>(h)->user, value, size);
      break;
    case OCI_HTYPE_SUBSCRIPTION: {
      auto* s = static_cast<OCISubscription*>(h);
      if (attribute == OCI_ATTR_SUBSCR_NAME)
        putText(s->name, value, size);
      else if (attribute == OCI_ATTR_SUBSCR_NAMESPACE)
        putNumber(static_cast<sb4>(s->nameSpace), value);
      else
        return error->fail(24315);
      break;
    }
    case OCI_DTYPE_AQENQ_OPTIONS:
      if (attribute != OCI_ATTR_VISIBILITY) return error->fail(24315);
      putNumber(static_cast<sb4>(static_cast<OCIAQEnqOptions*>(h)->visibility), value);
      break;
    case OCI_DTYPE_AQDEQ_OPTIONS: {
      auto* o = static_cast<OCIAQDeqOptions*>(h);
      switch (attribute) {
        case OCI_ATTR_CONSUMER_NAME: putText(o->consumer, value, size); break;
        case OCI_ATTR_CORRELATION: putText(o->correlation, value, size); break;
        case OCI_ATTR_VISIBILITY: putNumber(static_cast<sb4>(o->visibility), value); break;
        case OCI_ATTR_DEQ_MODE: putNumber(static_cast<sb4>(o->mode), value); break;
        case OCI_ATTR_NAVIGATION: putNumber(static_cast<sb4>(o->navigation), value); break;
        case OCI_ATTR_WAIT: putNumber(o->wait, value); break;
        // msgidRaw stays allocated once made, so whether an id is set is told by msgid.
        case OCI_ATTR_DEQ_MSGID: *static_cast<OCIRaw**>(value) = o->msgid.empty() ? nullptr : o->msgidRaw; break;
        default: return error->fail(24315);
      }
      break;
    }
    case OCI_DTYPE_AQMSG_PROPERTIES: {
      auto* p = static_cast<OCIAQMsgProperties*>(h);
      switch (attribute) {
        case OCI_ATTR_PRIORITY: putNumber(p->priority, value); break;
        case OCI_ATTR_DELAY: putNumber(p->delay, value); break;
        case OCI_ATTR_EXPIRATION: putNumber(p->expiration, value); break;
        case OCI_ATTR_ATTEMPTS: putNumber(p->attempts, value); break;
        case OCI_ATTR_MSG_STATE: putNumber(p->state, value); break;
        case OCI_ATTR_CORRELATION: putText(p->correlation, value, size); break;
        case OCI_ATTR_EXCEPTION_QUEUE: putText(p->exceptionQueue, value, size); break;
        // Copies the whole field, so the caller's buffer must have the size of enqTime.
        case OCI_ATTR_ENQ_TIME: std::memcpy(value, &p->enqTime, sizeof p->enqTime); break;
        // Points to the sender inside the properties, so it ends with them.
        case OCI_ATTR_SENDER_ID: *static_cast<OCIAQAgent**>(value) = p->haveSender ? &p->sender : nullptr; break;
        case OCI_ATTR_ORIGINAL_MSGID: *static_cast<OCIRaw**>(value) = p->originalMsgid; break;
        default: return error->fail(24315);
      }
      break;
    }
    case OCI_DTYPE_AQAGENT: {
      auto* a = static_cast<OCIAQAgent*>(h);
      if (attribute == OCI_ATTR_AGENT_NAME)
        putText(a->name, value, size);
      else if (attribute == OCI_ATTR_AGENT_ADDRESS)
        putText(a->address, value, size);
      else if (attribute == OCI_ATTR_AGENT_PROTOCOL)
        *static_cast<ub1*>(value) = static_cast<ub1>(a->protocol);
      else
        return error->fail(24315);
      break;
    }
    // These attributes can only be read, as OCIAttrSet has no case for this type and answers
    // 24315.
    case OCI_DTYPE_AQNFY_DESCRIPTOR: {
      auto* d = static_cast<OCIAQNfyDescriptor*>(h);
      switch (attribute) {
        case OCI_ATTR_NFY_MSGID: *static_cast<OCIRaw**>(value) = d->msgid; break;
        case OCI_ATTR_MSG_PROP: *static_cast<OCIAQMsgProperties**>(value) = d->properties; break;
        case OCI_ATTR_QUEUE_NAME: putText(d->queue, value, size); break;
        case OCI_ATTR_CONSUMER_NAME: putText(d->consumer, value, size); break;
        default: return error->fail(24315);
      }
      break;
    }
    default: return error->fail(24315);
  }
  return inj.done(error);
}

// Reads the record the last failing or informing call left. The code, state and buffer pointers
// may each be null, and that part is then skipped.
sword OCIErrorGet(dvoid* handle, ub4 record, OraText* sqlState, sb4* code, OraText* buffer, ub4 bufferSize,
                  ub4 type) {
  int ora = 0;
  sword st = enterCall("OCIErrorGet", "", &ora);
  if (st != OCI_SUCCESS) return st;
  if (type != OCI_HTYPE_ERROR || !isLive(handle, OCI_HTYPE_ERROR)) return OCI_INVALID_HANDLE;
  auto* error = static_cast<OCIError*>(handle);
  int number = 0;
  std::string text;
  // There is one record, so a caller looping over record numbers stops at 2. A handle without an
  // error gives no data at 1.
  if (record != 1 || !error->get(&number, &text)) return OCI_NO_DATA;
  if (code) *code = number;
  // Five characters and the closing zero, so the caller must provide six bytes. The state is the
  // same for each error.
  if (sqlState) std::memcpy(sqlState, "HY000", 6);
  if (buffer && bufferSize > 0) {
    // Leaves room for the closing zero: with a buffer of 10, at most 9 characters of the text are
    // copied.
    size_t n = text.size() < bufferSize - 1 ? text.size() : bufferSize - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
  }
  return OCI_SUCCESS;
}

}  // extern "C"
