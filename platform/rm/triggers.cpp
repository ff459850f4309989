// The resource manager's trigger side: watches the trigger sources of map
// objects and reports every arrival to the registered trigger callback. The
// directory store's sources are polled by one thread of the manager; a
// message is an arrival once, the first time it is seen (again after it was
// gone for a poll).
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/adpt.h"
#include "platform/ezrobj.h"
#include "platform/rmclient.h"
#include "threadparam.h"

namespace {

constexpr uint32_t kPropTriggerNumber = 102;
constexpr long kPollMilliseconds = 50;

struct Source {
  uint16_t card;  // index among the inputs
  std::string directory;
  std::set<std::string> seen;
};

struct Trigger {
  EzrObject* map;
  uint16_t watch;
  bool paused = false;
  std::vector<Source> sources;
};

// Never destroyed: the polling thread runs until the process is gone.
std::mutex& gLock = *new std::mutex;
TriggerCallbackTable gCallbacks{};
bool gHaveCallbacks = false;
bool gAllPaused = false;
bool gPolling = false;
std::vector<Trigger>& gTriggers = *new std::vector<Trigger>;

std::string firstWord(const char* text) {
  std::string s(text);
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  size_t e = b;
  while (e < s.size() && !std::isspace(static_cast<unsigned char>(s[e]))) ++e;
  return s.substr(b, e - b);
}

std::set<std::string> messages(const std::string& directory) {
  std::set<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st;
    if (stat((directory + "/" + entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.insert(entry->d_name);
  }
  closedir(dir);
  return names;
}

struct Arrival {
  std::string name;
  uint16_t watch, card;
};

void pollOnce() {
  std::vector<Arrival> arrivals;
  TriggerCallbackFn callback = nullptr;
  {
    std::lock_guard<std::mutex> lock(gLock);
    if (!gHaveCallbacks || !gCallbacks.lpfnTrigger || gAllPaused) return;
    callback = gCallbacks.lpfnTrigger;
    // Map objects that are gone take their triggers with them.
    gTriggers.erase(std::remove_if(gTriggers.begin(), gTriggers.end(),
                                   [](const Trigger& t) { return EzrCheckObjectValid(t.map, EZR_KIND_MAP) != 0; }),
                    gTriggers.end());
    for (Trigger& trigger : gTriggers) {
      if (trigger.paused) continue;
      for (Source& source : trigger.sources) {
        std::set<std::string> now = messages(source.directory);
        for (const std::string& name : now)
          if (!source.seen.count(name)) arrivals.push_back({name, trigger.watch, source.card});
        source.seen.swap(now);
      }
    }
  }
  if (arrivals.empty()) return;
  std::vector<TriggerCombo> combos(arrivals.size());
  for (size_t i = 0; i < arrivals.size(); ++i) {
    std::memset(&combos[i], 0, sizeof combos[i]);
    combos[i].pszSource = arrivals[i].name.data();
    combos[i].wWatch = arrivals[i].watch;
    combos[i].wCard = arrivals[i].card;
  }
  TriggerComboList list;
  std::memset(&list, 0, sizeof list);
  list.dwCount = static_cast<uint32_t>(combos.size());
  list.pCombos = combos.data();
  callback(&list);
}

void pollLoop() {
  for (;;) {
    try {
      pollOnce();
    } catch (const std::bad_alloc&) {
    }
    timespec delay{0, kPollMilliseconds * 1000000L};
    nanosleep(&delay, nullptr);
  }
}

int setPaused(EzrObject* map, bool paused) {
  std::lock_guard<std::mutex> lock(gLock);
  int rc = -1;
  for (Trigger& trigger : gTriggers) {
    if (trigger.map == map) {
      trigger.paused = paused;
      rc = 0;
    }
  }
  return rc;
}

}  // namespace

extern "C" {

int RMSetCallbacks(void*, const void* callbackTable) {
  if (!callbackTable) return -1;
  std::lock_guard<std::mutex> lock(gLock);
  std::memcpy(&gCallbacks, callbackTable, sizeof gCallbacks);
  gHaveCallbacks = true;
  return 0;
}

int RMInitTriggers(int count, EzrObject** mapObjects) {
  if (count < 0 || (count > 0 && !mapObjects)) return -1;
  try {
    std::vector<Trigger> fresh;
    for (int i = 0; i < count; ++i) {
      EzrObject* map = mapObjects[i];
      if (!map) continue;  // a watch without a map object has no sources
      if (EzrCheckObjectValid(map, EZR_KIND_MAP) != 0) return -1;
      int32_t number = 0;
      ezrPropertyGetInteger(map, kPropTriggerNumber, 0, &number);
      Trigger trigger{map, static_cast<uint16_t>(number != 0 ? number : i), false, {}};
      EzrObject* card = nullptr;
      for (uint32_t n = 1; ezrMapGetInputCardObject(map, n, &card) == EZR_OK; ++n) {
        CARDINFO info;
        if (ezrCardGetCardInfo(card, &info) != EZR_OK || info.dwLauncher == 0) continue;
        if (info.wAdapterType == ADPT_TYPE_VDIR) {
          Source source{static_cast<uint16_t>(n - 1), firstWord(info.szCommand), {}};
          source.seen = messages(source.directory);  // what is there already is no arrival
          trigger.sources.push_back(std::move(source));
        } else if (info.wAdapterType >= ADAPTER_NAMED_FIRST) {
          return -1;  // this manager cannot watch that adapter's sources
        }
      }
      fresh.push_back(std::move(trigger));
    }
    std::lock_guard<std::mutex> lock(gLock);
    for (Trigger& t : fresh) gTriggers.push_back(std::move(t));
    if (!gPolling) {
      std::thread(pollLoop).detach();
      gPolling = true;
    }
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

int RMPauseTrigger(EzrObject* mapObject) { return setPaused(mapObject, true); }
int RMContinueTrigger(EzrObject* mapObject) { return setPaused(mapObject, false); }

int RMPauseTriggers(void) {
  std::lock_guard<std::mutex> lock(gLock);
  gAllPaused = true;
  return 0;
}

int RMContinueTriggers(void) {
  std::lock_guard<std::mutex> lock(gLock);
  gAllPaused = false;
  return 0;
}

}  // extern "C"
