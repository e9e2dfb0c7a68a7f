#include "common/url_util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// User information never survives in a logged text; the rest of the text stays as it was.
TEST(HideUrlCredentials, RemovesUserInformationOfEveryUrl) {
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"user and password", "https://user:secret@host.example/a.7z", "https://host.example/a.7z"},
      {"user only", "url: http://token@127.0.0.1:8443/x?y=1", "url: http://127.0.0.1:8443/x?y=1"},
      {"at sign in the password", "https://u:p@ss@host/x", "https://host/x"},
      {"no path", "https://u:p@host", "https://host"},
      {"query only", "https://u:p@host?x=1", "https://host?x=1"},
      {"two urls in a reply",
       R"({"a":"https://u:p@one/x","b":"ftp://v:q@two/y"})",
       R"({"a":"https://one/x","b":"ftp://two/y"})"},
      {"escaped slashes", R"({"url":"https:\/\/u:p@host\/x"})", R"({"url":"https:\/\/host\/x"})"},
      {"at sign in the path stays", "https://host/a@b/c", "https://host/a@b/c"},
      {"at sign in the query stays", "https://host/x?mail=a@b", "https://host/x?mail=a@b"},
      {"mail address without url stays", "send to a@b.example", "send to a@b.example"},
      {"no url", "download success QuenlixStore", "download success QuenlixStore"},
      {"scheme at the end", "text ends in https://", "text ends in https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HideUrlCredentials(c.in), c.out);
  }
}

}  // namespace
