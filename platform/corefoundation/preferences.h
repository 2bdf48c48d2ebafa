// Preferences domains stored as property-list files under the device root
// (var/mobile/Library/Preferences/DOMAIN.plist, binary format), read whole and written by
// merging keys under an exclusive lock with an atomic replace.
#pragma once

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

// The keys the domain holds; nullptr when it holds none (missing, empty or unreadable file).
Ref<NSArray> CFPreferencesCopyKeyList(CFStringRef domain, CFStringRef user, CFStringRef host);
// The values of the listed keys that the domain holds, as one dictionary.
Ref<NSDictionary> CFPreferencesCopyMultiple(CFArrayRef keys, CFStringRef domain, CFStringRef user,
                                            CFStringRef host);
// Merges `keysToSet` into the domain and removes `keysToRemove`, atomically.
void CFPreferencesSetMultiple(CFDictionaryRef keysToSet, CFArrayRef keysToRemove,
                              CFStringRef domain, CFStringRef user, CFStringRef host);

namespace prefs {

// The file of a domain for the current user and any host; empty for a domain name that
// cannot be a file name.
std::string domainFile(const std::string& domain);
// The whole domain as one dictionary (empty when missing, empty or unreadable; a file that
// cannot be read or does not parse gives one log line per read).
Ref<NSDictionary> readDomain(const std::string& domain);
// Merges `values` into the domain under the lock and replaces the file atomically, first
// removing temporary files that interrupted writes left. The new file is decoded before it
// replaces the old one, so a completed write always reads back. Answers false (with one log
// line) when the file could not be written.
bool writeDomain(const std::string& domain, const NSDictionary* values,
                 const std::vector<std::string>& removeKeys = {});

}  // namespace prefs
