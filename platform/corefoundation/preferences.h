// Preferences domains stored as property-list files under the device root
// (var/mobile/Library/Preferences/DOMAIN.plist, binary format), read whole and written by
// merging keys under an exclusive lock with an atomic replace.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/corefoundation/plistcodec.h"
#include "platform/foundation/values.h"

using CFStringRef = NSString*;
using CFArrayRef = NSArray*;
using CFDictionaryRef = NSDictionary*;
using CFPropertyListRef = id;

extern NSString* const kCFPreferencesCurrentUser;
extern NSString* const kCFPreferencesAnyUser;
extern NSString* const kCFPreferencesAnyHost;
extern NSString* const kCFPreferencesCurrentHost;

// The keys the domain holds, as strings in the form each key is stored in; nullptr when it
// holds none (missing, empty or unreadable file).
Ref<NSArray> CFPreferencesCopyKeyList(CFStringRef domain, CFStringRef user, CFStringRef host);
// The values of the listed keys that the domain holds, as one dictionary; a key is looked up
// in the form its string was stored in (Unicode for a string a program made).
Ref<NSDictionary> CFPreferencesCopyMultiple(CFArrayRef keys, CFStringRef domain, CFStringRef user,
                                            CFStringRef host);
// Merges `keysToSet` into the domain and removes `keysToRemove` (each in its string's form),
// atomically.
void CFPreferencesSetMultiple(CFDictionaryRef keysToSet, CFArrayRef keysToRemove,
                              CFStringRef domain, CFStringRef user, CFStringRef host);

namespace prefs {

// The file of a domain for the current user and any host; empty for a domain name that
// cannot be a file name.
std::string domainFile(const std::string& domain);
// The whole domain as one dictionary (empty when missing, empty or unreadable; a file that
// cannot be read or does not parse gives one log line per read).
Ref<NSDictionary> readDomain(const std::string& domain);
// What a change of a domain did.
enum class Update {
  Written,    // the new file is in place
  Unchanged,  // the change left the domain alone; nothing was written
  Failed,     // nothing was written (one log line, and the failure sink, say why)
};

// Changes the domain as one transaction: under the domain's exclusive lock, `change` gets a
// mutable copy of every value the file holds at that moment and answers whether to write it;
// no other writer of any process comes between that read and the write. The new file
// replaces the old one atomically, first removing temporary files that interrupted writes
// left; it is decoded before it replaces the old one, so a completed write always reads back.
// A file that does not parse is kept aside (see the README) before it is replaced. `change`
// replaces the values it changes and never edits the nested values it was given in place
// (they are shared with readers). The lock is waited for at most a few seconds: a writer
// stopped while it holds it makes this write fail, not wait for good.
Update updateDomain(const std::string& domain,
                    const std::function<bool(NSMutableDictionary*)>& change);
// Merges `values` into the domain and removes `removeKeys` (each in its form), as one
// transaction. Answers whether the new file is in place.
bool writeDomain(const std::string& domain, const NSDictionary* values,
                 const std::vector<NSDictionary::Key>& removeKeys = {});

// Hosts hear of every write that failed through this sink (the text of its log line, without
// the log's prefix), so that they can say so where their user looks. Empty: only the log.
void setFailureSink(std::function<void(const std::string&)> sink);

// How long a writer waits for the domain's lock before its write fails (5 s unless changed).
void setLockTimeoutForTesting(double seconds);

}  // namespace prefs
