/*
 * Builds ZIP archives in memory through wxWidgets streams and manages a temporary directory whose
 * files hold test bytes.
 */
#include "SettingsTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <wx/mstream.h>
#include <wx/zipstrm.h>

namespace settings_test {

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  wxMemoryOutputStream out;
  {
    wxZipOutputStream zip(out);
    for (const ZipEntry& e : entries) {
      auto* entry = new wxZipEntry(wxString::FromUTF8(e.name));
      entry->SetMethod(e.stored ? wxZIP_METHOD_STORE : wxZIP_METHOD_DEFLATE);
      zip.PutNextEntry(entry);
      zip.Write(e.data.data(), e.data.size());
    }
    zip.Close();
  }
  std::string bytes(out.GetSize(), '\0');
  out.CopyTo(bytes.data(), bytes.size());
  return bytes;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qlt-settings-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; if it fails, m_path stays empty and the destructor
  // removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& bytes) const {
  const std::string path = m_path + "/" + name;
  // Binary mode writes the bytes unchanged, including any carriage returns.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace settings_test
