// The one order of a file's versions, the provider's, as SQL texts and the queries that pick a file's newest version by it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Versions are ordered by (microTime, nodeId, serverId) of the rows the
// provider numbered (serverId above 0). A record's number counts within its
// node only: a node far ahead of another gives a later version the lower
// number. microTime is the provider's order across its nodes; node and
// number only break a tie, and break it the same way on every client, so
// that every member picks the same newest version.
//
// Rows the provider has not numbered yet (serverId 0: not posted; -1: posted
// from here, its record not pulled back) carry no microTime and have no
// place in the order; what they mean is each caller's to say, with the
// conditions below.

// "Version `a` comes after version `b`" for two table aliases: false unless
// both are numbered.
std::string sqlVersionAfter(std::string_view a, std::string_view b);

// "No numbered version of v's file comes after v". It holds for every row
// that is not numbered itself: callers that want the newest numbered version
// also ask for v.serverId > 0.
std::string sqlNoLaterVersion(std::string_view v);

// sqlNoLaterVersion, and no row of v's file that is not numbered yet was
// stored after v (a local id above v's): an own version made on top of the
// newest one is still on its way and counts as newer. Among the rows that
// pass, the one with the highest local id is the file's newest version as
// this client knows it.
std::string sqlNoLaterWork(std::string_view v);

// A statement that reads `columns` (of alias v) of the newest version, as this
// client knows it (sqlNoLaterWork), of the file whose id is `fileId`: a bound
// "?" or a column of an enclosing query. The provider's order decides, not the
// order in which versions arrived here (a late one may be the older), and an
// own version made on top of the newest and still on its way counts as newer.
// One text, so that the comparison with the file on disk and the lists that
// show a file's newest version cannot drift apart.
std::string sqlNewestWork(std::string_view columns, std::string_view fileId);

// The ORDER BY terms of the order for a table alias, oldest first; rows that
// are not numbered come first, among themselves by local id.
std::string sqlVersionOrder(std::string_view alias);

// The file whose newest numbered version has this object name, -1 when the
// object is no file's newest.
int64_t fileWhoseNewestIs(const std::string& objectName);
