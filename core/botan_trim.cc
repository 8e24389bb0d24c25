// Link-time trim of Botan for the module: its object-identifier name tables, which the core never consults.
//
// Botan builds two tables of several hundred algorithm names and object
// identifiers on first use; the code that fills them is about 170 KB of the
// module. They are consulted only when a key or algorithm is named by ASN.1
// object identifier (PKCS #8 and X.509 encodings), which nothing in the core
// does: it handles raw keys only. The linker routes Botan's two loaders to
// these empty ones (--wrap), so the tables' code is never linked.
#include <botan_all.h>

#include <string>
#include <unordered_map>

std::unordered_map<std::string, Botan::OID> qmNoNameToOID() __asm__("__wrap__ZN5Botan7OID_Map16load_str2oid_mapEv");
std::unordered_map<Botan::OID, std::string> qmNoOIDToName() __asm__("__wrap__ZN5Botan7OID_Map16load_oid2str_mapEv");

std::unordered_map<std::string, Botan::OID> qmNoNameToOID() { return {}; }
std::unordered_map<Botan::OID, std::string> qmNoOIDToName() { return {}; }
