// The body of a paused upload request: the browser's post data entries put together, each file
// part filled from the chosen file that the multipart head before it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webview/devtools/upload_body.h"

namespace belvanto::webview::devtools {
namespace {

// One post data entry whose content is given as text under "bytes".
json bytes(const std::string& text) { return {{"bytes", text}}; }
// An entry with no bytes, which stands for a file part the assembler must fill from a chosen file.
json file_part() { return json::object(); }
// A multipart part head naming file_name. It ends in the blank line, so the file's content follows
// it directly.
std::string head(const std::string& file_name) {
  return "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + file_name + "\"\r\n\r\n";
}

// File parts are matched to chosen paths by base name. report.pdf appears twice under 7 and is
// used in the listed order. notes.txt appears under 9 and 11, and each of these cases asks for a
// single part. The head spells quote"d.txt as quote%22d.txt and still matches the literal quote in
// the path.
const std::vector<ChosenFiles> kChosen = {
    {7, {"/home/anna/Belege/report.pdf", "/home/anna/Archiv/report.pdf", "/home/anna/quote\"d.txt"}},
    {9, {"/srv/scan/unreadable.bin", "/srv/scan/notes.txt", "/srv/other/notes.txt"}},
    {11, {"/srv/more/notes.txt"}},
};

// A reader that fails for unreadable.bin and otherwise returns the path in angle brackets, so an
// expected body shows which path was read where.
Result<std::string> read_chosen(const std::string& path) {
  if (path.ends_with("unreadable.bin")) return fail("nicht lesbar");
  return "<" + path + ">";
}

struct BodyCase {
  const char* name;
  json request;
  Result<std::string> expected;
};

// Each case gives the body the assembler must build, or the failure it must report.
TEST(UploadBody, FilePartsAreFilledFromTheChosenFiles) {
  const BodyCase cases[] = {
      {"text only", {{"postDataEntries", {bytes("a=1&b=2")}}}, "a=1&b=2"},
      {"several byte entries", {{"postDataEntries", {bytes("a="), bytes("1")}}}, "a=1"},
      {"one file",
       {{"postDataEntries", {bytes(head("quote%22d.txt")), file_part(), bytes("\r\n--b--")}}},
       head("quote%22d.txt") + "</home/anna/quote\"d.txt>\r\n--b--"},
      {"two files of one name from one input, in the order chosen",
       {{"postDataEntries", {bytes(head("report.pdf")), file_part(), bytes(head("report.pdf")), file_part()}}},
       head("report.pdf") + "</home/anna/Belege/report.pdf>" + head("report.pdf") + "</home/anna/Archiv/report.pdf>"},
      {"a third file of that name",
       {{"postDataEntries", {bytes(head("report.pdf")), file_part(), bytes(head("report.pdf")), file_part(),
                             bytes(head("report.pdf")), file_part()}}},
       fail("Mehrere gewählte Dateien tragen den Namen report.pdf")},
      {"one name in two inputs", {{"postDataEntries", {bytes(head("notes.txt")), file_part()}}},
       fail("Mehrere gewählte Dateien tragen den Namen notes.txt")},
      {"a file nobody chose", {{"postDataEntries", {bytes(head("other.txt")), file_part()}}},
       fail("Dateiteil der Anfrage fehlt: other.txt")},
      {"a file part without a head", {{"postDataEntries", {file_part()}}}, fail("Dateiteil der Anfrage fehlt")},
      // Two file parts in a row: the second has no head of its own, and the first file's bytes
      // (here the chosen path, which holds no head) never stand in for one.
      {"two file parts without framing between",
       {{"postDataEntries", {bytes(head("quote%22d.txt")), file_part(), file_part()}}},
       fail("Dateiteil der Anfrage fehlt")},
      {"a head inside the previous part's bytes does not name a later file part",
       {{"postDataEntries", {bytes(head("quote%22d.txt")), file_part(), bytes("\r\n--b\r\nContent-Disposition: "
                                                                               "form-data; name=\"x\"\r\n\r\n"),
                             file_part()}}},
       fail("Dateiteil der Anfrage fehlt")},
      {"bytes that are no text", {{"postDataEntries", {{{"bytes", 12}}}}}, fail("Anfrageinhalt ist unlesbar")},
      {"an unreadable file", {{"postDataEntries", {bytes(head("unreadable.bin")), file_part()}}},
       fail("Datei der Anfrage ist nicht lesbar: unreadable.bin (nicht lesbar)")},
      {"bytes are taken as they are", {{"postDataEntries", {{{"bytes", "no base64!\xff"}}}}}, "no base64!\xff"},
      {"no entries", json::object(), fail("Anfrageinhalt fehlt")},
  };
  for (const auto& c : cases) {
    // The files a body names are known before any of them is read, and they are the ones read.
    const auto listed = chosen_files_of(c.request, kChosen);
    json request = c.request;
    std::vector<std::string> read;
    EXPECT_EQ(assemble_request_body(request, kChosen,
                                    [&](const std::string& path) {
                                      read.push_back(path);
                                      return read_chosen(path);
                                    }),
              c.expected)
        << c.name;
    // On success the list must equal the reads exactly, in the same order and with no extras.
    if (c.expected) {
      ASSERT_TRUE(listed.has_value()) << c.name << ": " << listed.error().text;
      EXPECT_EQ(*listed, read) << c.name;
    } else if (c.expected.error().text.starts_with("Mehrere") || c.expected.error().text.starts_with("Dateiteil")) {
      ASSERT_FALSE(listed.has_value()) << c.name;
      EXPECT_EQ(listed.error().text, c.expected.error().text) << c.name;
    }
  }
}

}  // namespace
}  // namespace belvanto::webview::devtools
