// The harness itself: a private display and bus, criticals that fail, and
// screenshots where the team finds them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/Display.h"

using namespace VarnholtTest;

namespace {

TEST(DisplayHarnessTest, PrivateDisplayAndBus)
{
    ASSERT_TRUE(RequireDisplay());
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    EXPECT_STREQ(gdk_display_get_name(gdk_display_get_default()), display);
    EXPECT_STREQ(std::getenv("NO_AT_BRIDGE"), "1");
    EXPECT_EQ(std::getenv("WAYLAND_DISPLAY"), nullptr);

    // The session bus answers, and it is the one this process started.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(std::string(address).rfind("unix:", 0), 0u) << address;
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(bus, nullptr) << (error ? error->message : "");
    EXPECT_NE(g_dbus_connection_get_unique_name(bus), nullptr);

    // It starts no service on demand, so no test shares one with the tests
    // running beside it (the accessibility bus WebKit asks for listens on
    // one path for all of them).
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(reply, nullptr) << (error ? error->message : "");
    std::vector<std::string> activatable;
    GVariantIter* names = nullptr;
    const char* name = nullptr;
    g_variant_get(reply, "(as)", &names);
    while (g_variant_iter_next(names, "&s", &name))
        activatable.push_back(name);
    g_variant_iter_free(names);
    g_variant_unref(reply);
    EXPECT_EQ(activatable, std::vector<std::string>{"org.freedesktop.DBus"});
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

TEST(DisplayHarnessTest, CriticalsFailTheTest)
{
    // GTK runs threads: the dying child is a fresh run of this test, with its
    // own display, not a fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(RequireDisplay());
    EXPECT_DEATH(g_critical("a critical from a window test"), "a critical from a window test");
}

TEST(DisplayHarnessTest, ScreenshotsLieUnderTheBuildFolder)
{
    ASSERT_TRUE(RequireDisplay());
    Screenshot shot("empty-screen");
    ASSERT_TRUE(shot.IsValid());
    EXPECT_TRUE(std::filesystem::exists(shot.Path())) << shot.Path();
    EXPECT_NE(shot.Path().find("/Testing/Screenshots/DisplayHarnessTest.ScreenshotsLieUnderTheBuildFolder-"),
              std::string::npos)
        << shot.Path();
    // No window is up: the root window's black.
    EXPECT_EQ(shot.At(640, 400), (Rgb{0, 0, 0}));
}

}  // namespace
