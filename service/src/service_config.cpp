/*
 * Reads the JSON configuration file into a ServiceConfig, and tells which differences between two
 * configurations a running service cannot take on. The parse functions fill one local object in
 * turn, and the first that fails ends the load with its message in the error string. TLS is read
 * first because the CRL store is built from the file names it resolves. The caller's object is
 * replaced only after the last step, which lets a reload fail without touching the configuration
 * in force.
 */
#include "service_config.h"

#include "config_json.h"
#include "config_keys.h"
#include "net/tls.h"
#include "revocation.h"
#include "quv/tlog/cosignature.h"

#include <nlohmann/json.hpp>

#include <grp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>

namespace quv_service {

namespace {

using namespace config_json;

bool parseTls(const json& doc, const std::filesystem::path& base, ServiceConfig& config,
              std::string& error) {
    const json* tls = nullptr;
    if (!readObject(doc, "tls", "", tls, error) ||
        !onlyKnown(*tls, "tls", {"certificate", "key", "clientCa", "crl"}, error) ||
        !readString(*tls, "certificate", "tls", config.certificateFile, error) ||
        !readString(*tls, "key", "tls", config.keyFile, error) ||
        !readString(*tls, "clientCa", "tls", config.clientCaFile, error) ||
        !readString(*tls, "crl", "tls", config.crlFile, error, false)) {
        return false;
    }
    config.certificateFile = resolve(base, config.certificateFile);
    config.keyFile = resolve(base, config.keyFile);
    config.clientCaFile = resolve(base, config.clientCaFile);
    // An empty name means "no CRL" to loadServiceConfig, so it must stay empty and is not
    // resolved.
    if (!config.crlFile.empty()) config.crlFile = resolve(base, config.crlFile);
    return true;
}

bool parseSettings(const json& doc, const std::filesystem::path& base, ServiceConfig& config,
                   std::string& error) {
    // The range for threads starts at 1, so the 0 that stands for one worker per processor comes
    // only from the field's default.
    if (!readRange(doc, "maxDataSize", 0, std::numeric_limits<std::uint64_t>::max(),
                   config.maxDataSize, error) ||
        !readRange(doc, "threads", 1, 256, config.threads, error) ||
        !readRange(doc, "keepAliveSeconds", 1, 300, config.keepAliveSeconds, error) ||
        !readString(doc, "auditLog", "", config.auditLog, error, false)) {
        return false;
    }
    if (!config.auditLog.empty()) config.auditLog = resolve(base, config.auditLog);
    std::string group;
    if (!readString(doc, "auditGroup", "", group, error, false)) return false;
    if (!group.empty()) {
        // The group is given to an audit log file; with the log on standard error there is no file
        // to give it to.
        if (config.auditLog.empty()) return fail(error, "auditGroup", "needs an \"auditLog\" file");
        // The entry belongs to the C library and a later lookup may overwrite it, so only the
        // number is kept.
        const struct group* entry = ::getgrnam(group.c_str());
        if (entry == nullptr) return fail(error, "auditGroup", "no such group: " + group);
        config.auditGroup = entry->gr_gid;
    }
    return true;
}

// Whether `inner` names `outer` or a folder in it, by their names alone
// (`.`, `..` and a trailing separator aside; links are not followed).
bool folderWithin(const std::string& inner, const std::string& outer) {
    // Normalising keeps a trailing separator as an empty last part, which would match no part of a
    // longer path. Taking the parent drops it, so "/srv/log/" becomes "/srv/log"; the root has
    // nothing to drop and stays.
    const auto folder = [](const std::string& name) {
        std::filesystem::path p = std::filesystem::path(name).lexically_normal();
        if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
        return p;
    };
    const std::filesystem::path in = folder(inner);
    const std::filesystem::path out = folder(outer);
    // Paths are compared part by part, and `inner` lies within `outer` when every part of `outer`
    // is matched. With "/srv/log" as `outer`, "/srv/log/tiles" is within it, but "/srv/logs" is
    // not, because "logs" and "log" differ as whole parts.
    return std::mismatch(out.begin(), out.end(), in.begin(), in.end()).first == out.end();
}

// "witnesses": a list of {"url": "http://HOST:PORT[/PATH]", "key": VKEY},
// each key a witness's cosignature key (parseWitnessKey), each name once.
bool parseWitnesses(const json& entry, const std::string& parent, std::vector<LogWitness>& out,
                    std::string& error) {
    const auto list = entry.find("witnesses");
    if (list == entry.end()) return true;
    const std::string path = at(parent, "witnesses");
    if (!list->is_array()) return fail(error, path, "must be a list");
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string item = at(path, i);
        const json& w = (*list)[i];
        if (!w.is_object()) return fail(error, item, "must be an object");
        LogWitness witness;
        if (!onlyKnown(w, item, {"url", "key"}, error) ||
            !readString(w, "url", item, witness.url, error) ||
            !readString(w, "key", item, witness.keyText, error)) {
            return false;
        }
        const std::string_view scheme = "http://";
        const std::string& url = witness.url;
        const std::size_t slash = url.find('/', scheme.size());
        // Another scheme leaves the authority empty, and the missing colon then refuses it below.
        // Without a slash the count is far too large and substr stops at the end of the text.
        // After the scheme, "HOST:8080/log/" gives the authority "HOST:8080", the prefix "/log"
        // and the target "/log/add-checkpoint".
        const std::string authority = url.compare(0, scheme.size(), scheme) == 0
                                          ? url.substr(scheme.size(), slash - scheme.size())
                                          : std::string();
        // The last colon is the one before the port; an IPv6 host in brackets has colons of its
        // own.
        const std::size_t colon = authority.rfind(':');
        std::string prefix = slash == std::string::npos ? std::string() : url.substr(slash);
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        // The order matters: std::stoul throws on text without digits and on overflow, so it runs
        // only once the port is known to be one to five digits. A '?' or '#' in the prefix would
        // put the appended "/add-checkpoint" into a query or fragment.
        if (colon == std::string::npos || colon == 0 || colon + 1 == authority.size() ||
            colon + 6 < authority.size() ||
            authority.find_first_not_of("0123456789", colon + 1) != std::string::npos ||
            std::stoul(authority.substr(colon + 1)) > 65535 ||
            prefix.find_first_of("?# ") != std::string::npos) {
            return fail(error, at(item, "url"), "must be http://HOST:PORT or http://HOST:PORT/PATH");
        }
        witness.host = authority.substr(0, colon);
        // The brackets belong to the URL's syntax, so the host is kept without them. The size test
        // keeps "[]" from turning into an empty host.
        if (witness.host.size() > 2 && witness.host.front() == '[' && witness.host.back() == ']') {
            witness.host = witness.host.substr(1, witness.host.size() - 2);
        }
        witness.port = authority.substr(colon + 1);
        witness.target = prefix + "/add-checkpoint";
        std::string why;
        if (!quv::tlog::parseWitnessKey(witness.keyText, witness.key, why)) {
            return fail(error, at(item, "key"), why);
        }
        // The name comes from the parsed key, so the same witness listed under two URLs is refused
        // as well.
        for (const LogWitness& earlier : out) {
            if (earlier.key.name == witness.key.name) {
                return fail(error, at(item, "key"), "names the same witness as an earlier entry");
            }
        }
        out.push_back(std::move(witness));
    }
    return true;
}

// Fills a local entry and moves it into the configuration at the end, so a transparencyLog that
// has a value also has its signer. restartOnlyChanges dereferences the signer on the strength of
// this.
bool parseTransparencyLog(const json& doc, const std::filesystem::path& base,
                          ServiceConfig& config, std::string& error) {
    if (doc.find("transparencyLog") == doc.end()) return true;
    const char* const path = "transparencyLog";
    const json* entry = nullptr;
    TransparencyLogConfig log;
    if (!readObject(doc, path, "", entry, error) ||
        !onlyKnown(*entry, path, {"origin", "keyName", "keyFile", "directory", "publishDirectory",
                    "witnesses"},
                   error) ||
        !readString(*entry, "origin", path, log.origin, error) ||
        !readString(*entry, "keyName", path, log.keyName, error) ||
        !readString(*entry, "keyFile", path, log.keyFile, error) ||
        !readString(*entry, "directory", path, log.directory, error) ||
        !readString(*entry, "publishDirectory", path, log.publishDirectory, error, false)) {
        return false;
    }
    const char* const nameRule = "must be printable ASCII without spaces or '+', at most 256 characters";
    // In a signed note a space ends the name on a signature line and '+' separates the fields of a
    // verifier key, so a name holding either could not be read back.
    if (!quv::tlog::validKeyName(log.origin)) return fail(error, at(path, "origin"), nameRule);
    if (!quv::tlog::validKeyName(log.keyName)) return fail(error, at(path, "keyName"), nameRule);
    // Both folders are resolved against the same base before folderWithin compares them by name.
    log.keyFile = resolve(base, log.keyFile);
    log.directory = resolve(base, log.directory);
    if (!log.publishDirectory.empty()) {
        log.publishDirectory = resolve(base, log.publishDirectory);
        // The tiles go beside the log's files, never among them.
        if (folderWithin(log.publishDirectory, log.directory)) {
            return fail(error, at(path, "publishDirectory"),
                        "must not be the log's directory or a folder in it");
        }
    }
    if (!parseWitnesses(*entry, path, log.witnesses, error)) return false;
    std::string why;
    // Reading the key now makes a bad key file fail the load, and gives restartOnlyChanges a
    // public key to compare.
    std::unique_ptr<quv::tlog::NoteSigner> signer =
        quv::tlog::NoteSigner::fromPemFile(log.keyFile, log.keyName, why);
    if (!signer) return fail(error, at(path, "keyFile"), why);
    log.signer = std::move(signer);
    config.transparencyLog = std::move(log);
    return true;
}

}  // namespace

// The CRL file is left out: revocation is checked for each request against revocationStore, which
// a reload can replace.
TlsFiles tlsFilesOf(const ServiceConfig& config) {
    return TlsFiles{config.certificateFile, config.keyFile, config.clientCaFile};
}

// The map is ordered by SPID, then KeyID, so the search starts at the SPID's lowest key. With keys
// (7,1), (7,4) and (9,2), SPID 7 gives (7,4) if that is marked published, else (7,1); SPID 8 lands
// on (9,2), skips the loop and gives null. The pointer is valid only as long as this
// configuration.
const SigningKey* ServiceConfig::publishedKey(std::int32_t spid) const {
    const SigningKey* lowest = nullptr;
    for (auto it = keys.lower_bound({spid, std::numeric_limits<std::int32_t>::min()});
         it != keys.end() && it->first.first == spid; ++it) {
        if (it->second.published) return &it->second;
        if (lowest == nullptr) lowest = &it->second;
    }
    return lowest;
}

bool loadServiceConfig(const std::string& path, ServiceConfig& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    // With exceptions turned off, a syntax error gives a discarded value; that is not an object,
    // so the next test reports it.
    const json doc = json::parse(in, nullptr, false);
    if (!doc.is_object()) {
        error = path + " is not a JSON object";
        return false;
    }
    const std::filesystem::path base = std::filesystem::path(path).parent_path();
    ServiceConfig config;
    // Without a CRL file the store stays null, which the request handling takes as no revocation
    // check.
    if (!onlyKnown(doc, "",
                   {"tls", "maxDataSize", "threads", "keepAliveSeconds", "auditLog", "auditGroup",
                    "keys", "clients", "transparencyLog"},
                   error) ||
        !parseTls(doc, base, config, error) ||
        (!config.crlFile.empty() &&
         !loadRevocationStore(config.clientCaFile, config.crlFile, config.revocationStore, error)) ||
        !parseSettings(doc, base, config, error) || !parseKeys(doc, base, config, error) ||
        !parseClients(doc, config, error) || !parseTransparencyLog(doc, base, config, error)) {
        return false;
    }
    out = std::move(config);
    return true;
}

// Loads into objects that are dropped on return: the TLS files are applied to a context of their
// own, so that a mismatch shows without a listener.
bool checkServiceConfig(const std::string& path, std::string& error) {
    ServiceConfig config;
    if (!loadServiceConfig(path, config, error)) return false;
    const quv::ossl::SslCtx ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        quv::ossl::clearErrors();
        error = "cannot set up TLS";
        return false;
    }
    return applyTlsSettings(*ctx, tlsFilesOf(config), error);
}

namespace {

// Only the configured texts are joined, since host, port, target and key are all derived from
// them. Order counts: the same witnesses listed differently are reported as a change.
std::string witnessesText(const TransparencyLogConfig& log) {
    std::string text;
    for (const LogWitness& w : log.witnesses) text += w.url + ' ' + w.keyText + '\n';
    return text;
}

}  // namespace

// File settings are compared by name, not by content. If threads and auditLog differ, the result
// is "threads, auditLog can only change with a restart".
std::string restartOnlyChanges(const ServiceConfig& current, const ServiceConfig& next) {
    std::string changed;
    const auto note = [&](bool differs, const char* name) {
        if (differs) changed += std::string(changed.empty() ? "" : ", ") + name;
    };
    note(current.certificateFile != next.certificateFile, "tls.certificate");
    note(current.keyFile != next.keyFile, "tls.key");
    note(current.clientCaFile != next.clientCaFile, "tls.clientCa");
    note(current.threads != next.threads, "threads");
    note(current.keepAliveSeconds != next.keepAliveSeconds, "keepAliveSeconds");
    note(current.auditLog != next.auditLog, "auditLog");
    note(current.auditGroup != next.auditGroup, "auditGroup");
    const auto& log = current.transparencyLog;
    const auto& nextLog = next.transparencyLog;
    // The has_value test comes first, so once `log` is known to be set, `nextLog` is too and both
    // can be dereferenced. Comparing public keys also catches a key file that was replaced under
    // the same name.
    note(log.has_value() != nextLog.has_value() ||
             (log && (log->origin != nextLog->origin || log->keyName != nextLog->keyName ||
                      log->keyFile != nextLog->keyFile || log->directory != nextLog->directory ||
                      log->publishDirectory != nextLog->publishDirectory ||
                      witnessesText(*log) != witnessesText(*nextLog) ||
                      log->signer->verifierKey().publicKey !=
                          nextLog->signer->verifierKey().publicKey)),
         "transparencyLog");
    // The text must stay empty when nothing differs, because reload takes an empty result as leave
    // to go on.
    return changed.empty() ? changed : changed + " can only change with a restart";
}

}  // namespace quv_service
