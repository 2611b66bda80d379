/*
 * Sets a camera's clock with an ONVIF SetSystemDateAndTime request. setSystemDateAndTime draws a
 * 16-byte random nonce and stamps the creation time in UTC. It derives the WS-Security password
 * digest from the nonce, that time and the password, converts the local time to UTC and posts the
 * XML with libcurl. The answer is kept up to a cap and judged only by HTTP status and substrings,
 * which yields ok, refused, unreachable or failed. libcurl's global setup runs once per process.
 */
#include "platform/onvif/onvif_clock.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "platform/clock/clock.h"

namespace platform::onvif {
namespace {

// The raw nonce length; its Base64 form is 24 characters.
constexpr std::size_t kNonceBytes = 16;
constexpr long kHttpOk = 200;
constexpr long kHttpUnauthorized = 401;
// SOAP 1.2 carries the action inside Content-Type rather than in a separate SOAPAction header.
constexpr char kContentType[] =
    "Content-Type: application/soap+xml; charset=utf-8; "
    "action=\"http://www.onvif.org/ver10/device/wsdl/SetSystemDateAndTime\"";

// XML text escaping for the few values that come from settings (the user name).
std::string escapeXml(const std::string& s) {
    // Each of the five characters special in XML becomes its entity, so "a&b" is written as
    // "a&amp;b". Every other byte, including UTF-8 sequences, is copied unchanged.
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    constexpr std::size_t kMaxAnswer = 64 * 1024;  // a fault is small; ignore anything beyond
    if (body->size() < kMaxAnswer)
        body->append(data, std::min(size * n, kMaxAnswer - body->size()));
    return size * n;
}

// The text of the first SOAP fault reason or subcode in the answer, for the diagnostic line.
std::string faultText(const std::string& body) {
    // ":Text" (the reason) is tried before ":Value" (the subcode), and the leading colon lets any
    // namespace prefix match.
    for (const char* tag : {"Text", "Value"}) {
        const std::string open = std::string(":") + tag;
        auto p = body.find(open);
        while (p != std::string::npos) {
            const auto gt = body.find('>', p);
            const auto lt = gt == std::string::npos ? gt : body.find('<', gt);
            // Requires text between the tag's '>' and the next '<'. An element that holds only
            // child elements, or nothing, is skipped and the search moves on. Example: the element
            // >Sender not authorized< yields "Sender not authorized", cut to 200 characters with
            // line breaks turned into spaces.
            if (lt != std::string::npos && lt > gt + 1) {
                std::string text = body.substr(gt + 1, lt - gt - 1);
                if (text.size() > 200) text.resize(200);
                for (char& c : text) {
                    if (c == '\r' || c == '\n') c = ' ';
                }
                return text;
            }
            p = body.find(open, p + 1);
        }
    }
    return {};
}

// UTC with a trailing Z, to the second. The same string goes into both the digest and the Created
// element, and the camera recomputes the digest from the element, so the two must match byte for
// byte.
std::string createdNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::int64_t epochOf(const LocalDateTime& local) {
    return platform::toEpochSeconds(platform::LocalTime{local.year, local.month, local.day,
                                                        local.hour, local.minute, local.second});
}

void initCurlOnce() {
    static std::once_flag once;
    // curl_global_init is not thread-safe, hence call_once. Its result is not checked.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// tm_year counts from 1900 and tm_mon from 0, hence the corrections. Example: local 10:15:30 on a
// machine one hour ahead of UTC becomes 09:15:30.
UtcDateTime toUtc(const LocalDateTime& local) {
    const std::time_t t = static_cast<std::time_t>(epochOf(local));
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    return {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec};
}

std::string base64(const std::string& bytes) {
    // Four characters per started group of 3 bytes, plus one for the NUL that EVP_EncodeBlock
    // writes. A 16-byte nonce gives 25 bytes and n = 24; the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string unbase64(const std::string& text) {
    // EVP_DecodeBlock only takes whole 4-character groups, so other lengths are rejected. Empty
    // input returns the same empty result as a failure. A final group ending in "==" decodes to 3
    // bytes, of which 1 is kept.
    if (text.empty() || text.size() % 4 != 0) return {};
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t len = static_cast<std::size_t>(n);
    // DecodeBlock counts the padding as zero bytes.
    if (text.ends_with("=="))
        len -= 2;
    else if (text.ends_with("="))
        len -= 1;
    out.resize(len);
    return out;
}

std::string passwordDigest(const std::string& nonce, const std::string& created,
                           const std::string& password) {
    // The nonce is hashed as raw bytes, not its Base64 text. The 20-byte SHA-1 becomes 28 Base64
    // characters.
    const std::string input = nonce + created + password;
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), sha);
    return base64(std::string(reinterpret_cast<char*>(sha), sizeof(sha)));
}

std::string buildRequest(const std::string& user, const std::string& digest,
                         const std::string& nonceBase64, const std::string& created,
                         const UtcDateTime& utc, bool daylightSavings) {
    // Six integers and the fixed tags fit easily in 512 bytes. The numbers are not zero-padded, so
    // hour 9 is written as 9.
    char date[512];
    std::snprintf(date, sizeof(date),
                  "<tds:UTCDateTime><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute>"
                  "<tt:Second>%d</tt:Second></tt:Time><tt:Date><tt:Year>%d</tt:Year>"
                  "<tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date></tds:UTCDateTime>",
                  utc.hour, utc.minute, utc.second, utc.year, utc.month, utc.day);
    // Only the user name is escaped. The digest, the nonce and the created time are Base64 or
    // timestamp text, which holds no XML-special characters. DateTimeType Manual makes the camera
    // take the given time.
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
               "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
               "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
               "xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
               "<s:Header><Security s:mustUnderstand=\"1\" xmlns=\"http://docs.oasis-open.org/"
               "wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\"><UsernameToken>"
               "<Username>") +
           escapeXml(user) +
           "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
           digest +
           "</Password><Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
           nonceBase64 +
           "</Nonce><Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-utility-1.0.xsd\">" +
           created +
           "</Created></UsernameToken></Security></s:Header><s:Body>"
           "<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType>"
           "<tds:DaylightSavings>" +
           (daylightSavings ? "true" : "false") + "</tds:DaylightSavings>" + date +
           "</tds:SetSystemDateAndTime></s:Body></s:Envelope>";
}

Result setSystemDateAndTime(const std::string& serviceUrl, const std::string& user,
                            const std::string& password, const LocalDateTime& local,
                            std::chrono::milliseconds timeout) {
    initCurlOnce();
    std::string nonce(kNonceBytes, '\0');
    // RAND_bytes returns 1 only on success; without a nonce the request cannot be authenticated.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceBytes) != 1) {
        return {Status::failed, "no random nonce"};
    }
    const std::string created = createdNow();
    // The camera's daylight-saving flag follows the machine's at the time being set.
    const std::time_t when = static_cast<std::time_t>(epochOf(local));
    // tm_isdst is positive only when daylight saving is in effect at that moment. An unknown
    // (negative) value counts as no.
    std::tm probe{};
    ::localtime_r(&when, &probe);
    const std::string body = buildRequest(user, passwordDigest(nonce, created, password),
                                          base64(nonce), created, toUtc(local), probe.tm_isdst > 0);

    CURL* curl = curl_easy_init();
    if (!curl) return {Status::failed, "no HTTP client"};
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, kContentType);
    curl_easy_setopt(curl, CURLOPT_URL, serviceUrl.c_str());
    // Limiting protocols stops a settings URL from choosing any other scheme. NOSIGNAL keeps curl
    // from using signals for its time-outs, which matters in a program with threads. NOPROXY "*"
    // ignores any proxy set in the environment.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl does not copy POSTFIELDS, so body must outlive curl_easy_perform, which it does as a
    // local.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The total time and the connect phase share the one time-out, so the call returns within it
    // whatever the camera does.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(curl);
    // http stays 0 when no response arrived.
    long http = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (rc != CURLE_OK) {
        // A connect failure, a time-out and an unresolved name mean the camera could not be
        // reached. Every other transport error is a plain failure.
        const bool unreachable = rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT ||
                                 rc == CURLE_COULDNT_RESOLVE_HOST;
        return {unreachable ? Status::unreachable : Status::failed, curl_easy_strerror(rc)};
    }
    const std::string fault = faultText(answer);
    // HTTP 200 counts as success only when the body holds no "Fault" anywhere.
    if (http == kHttpOk && answer.find("Fault") == std::string::npos)
        return {Status::ok, "HTTP 200"};
    // A 401, or an authentication fault name anywhere in the body, means the credentials were
    // refused. The detail then reads like "HTTP 400, fault: ...".
    const bool refused = http == kHttpUnauthorized ||
                         answer.find("NotAuthorized") != std::string::npos ||
                         answer.find("FailedAuthentication") != std::string::npos;
    std::string detail = "HTTP " + std::to_string(http);
    if (!fault.empty()) detail += ", fault: " + fault;
    return {refused ? Status::refused : Status::failed, detail};
}

}  // namespace platform::onvif
