#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/socket.h"
#include "platform/onvif/onvif_clock.h"
#include "tools/onvifdev/onvif_device.h"

namespace {

using namespace std::chrono_literals;
namespace onvif = platform::onvif;

TEST(Onvif, password_digest_matches_the_token_profile) {
    // Nonce, created time and password with a known digest, computed with openssl:
    // printf 'nonce-16-bytes!!2026-12-14T10:00:00Zsecret' | openssl sha1 -binary | base64
    EXPECT_EQ(onvif::passwordDigest("nonce-16-bytes!!", "2026-12-14T10:00:00Z", "secret"),
              "czJy4AbEHwCPvRxdqI5N7c4BqYI=");
    // The input holds a zero byte and a 0xFF byte, so the round trip covers embedded zeros and
    // high bytes; the explicit length 5 keeps the string from stopping at the first zero.
    EXPECT_EQ(onvif::unbase64(onvif::base64(std::string("\0\x01\xFFxy", 5))),
              std::string("\0\x01\xFFxy", 5));
}

TEST(Onvif, local_time_converts_to_utc_across_the_date_line) {
    // getenv returns null when TZ is unset, and its pointer may not stay valid once setenv changes
    // TZ, so the value is copied into saved first.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "CST-8", 1);  // eight hours east of UTC, no database needed
    ::tzset();
    // Worked example: 2026-07-01 02:00:05 at eight hours east, minus eight hours, is 2026-06-30
    // 18:00:05, so both the day and the month step back.
    const auto utc = onvif::toUtc({2026, 7, 1, 2, 0, 5});
    EXPECT_EQ((std::vector<int>{utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second}),
              (std::vector<int>{2026, 6, 30, 18, 0, 5}));
    // Restores TZ as it was, unset included, and runs tzset again so later tests see the original
    // zone.
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(Onvif, request_escapes_the_user_name) {
    const auto xml = onvif::buildRequest("a<b&\"c", "D", "N", "C", {2026, 1, 2, 3, 4, 5}, false);
    // The <, & and double quote of the user name must each appear as their XML entity.
    EXPECT_NE(xml.find("<Username>a&lt;b&amp;&quot;c</Username>"), std::string::npos);
    // The time fields are plain numbers with no zero padding: 3, not 03.
    EXPECT_NE(xml.find("<tt:Hour>3</tt:Hour><tt:Minute>4</tt:Minute><tt:Second>5</tt:Second>"),
              std::string::npos);
    EXPECT_EQ(xml.find("TimeZone"), std::string::npos);  // the camera keeps its zone
}

TEST(Onvif, sets_the_camera_clock_to_local_time_in_utc) {
    // The password holds :, @, / and %, characters that have meaning in a URL, so the exchange is
    // checked with such a password.
    tools::OnvifDevice device("127.0.0.1", 0, "admin", "pa:ss@w/rd%");
    ASSERT_TRUE(device.listening());
    const onvif::LocalDateTime local{2026, 7, 1, 12, 30, 15};
    const auto r = onvif::setSystemDateAndTime(device.serviceUrl(), "admin", "pa:ss@w/rd%", local);
    EXPECT_EQ(r.status, onvif::Status::ok) << r.detail;
    const auto set = device.lastTimeSet();
    ASSERT_TRUE(set);
    // The device is expected to hold UTC, so the expected fields come from toUtc of the same local
    // time.
    const auto utc = onvif::toUtc(local);
    EXPECT_EQ(set->year, utc.year);
    EXPECT_EQ(set->month, utc.month);
    EXPECT_EQ(set->day, utc.day);
    EXPECT_EQ(set->hour, utc.hour);
    EXPECT_EQ(set->minute, 30);
    EXPECT_EQ(set->second, 15);
}

TEST(Onvif, wrong_password_is_refused_and_the_detail_never_holds_it) {
    tools::OnvifDevice device("127.0.0.1", 0, "admin", "right");
    ASSERT_TRUE(device.listening());
    const auto r = onvif::setSystemDateAndTime(device.serviceUrl(), "admin", "wrong-secret",
                                               {2026, 1, 1, 0, 0, 0});
    // refused is the status for a wrong password; the device counts exactly one refusal and
    // records no time.
    EXPECT_EQ(r.status, onvif::Status::refused);
    EXPECT_EQ(device.refusals(), 1);
    EXPECT_FALSE(device.lastTimeSet());
    // detail carries the server's fault text but must not echo the password that was sent.
    EXPECT_EQ(r.detail.find("wrong-secret"), std::string::npos);
    EXPECT_NE(r.detail.find("Sender not authorized"), std::string::npos) << r.detail;
}

TEST(Onvif, a_camera_without_the_service_costs_at_most_the_time_out) {
    // A closed port answers at once; a silent service is given up on at the time-out.
    auto probe = platform::listenTcp("127.0.0.1", 0);
    // Listening on port 0 and then closing the listener leaves a port with nobody listening, so a
    // connect there is refused at once.
    const auto closedPort = platform::localPort(probe.get());
    probe.reset();
    auto r = onvif::setSystemDateAndTime("http://127.0.0.1:" + std::to_string(closedPort) + "/",
                                         "u", "p", {2026, 1, 1, 0, 0, 0}, 500ms);
    EXPECT_EQ(r.status, onvif::Status::unreachable);

    tools::OnvifDevice silent("127.0.0.1", 0, "u", "p");
    // With the device silent, only the 500 ms time-out can end the call, and that case reports
    // unreachable just as the closed port does.
    silent.setSilent(true);
    const auto start = std::chrono::steady_clock::now();
    r = onvif::setSystemDateAndTime(silent.serviceUrl(), "u", "p", {2026, 1, 1, 0, 0, 0}, 500ms);
    EXPECT_EQ(r.status, onvif::Status::unreachable);
    // Generous bound: the point is that the call does not hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
