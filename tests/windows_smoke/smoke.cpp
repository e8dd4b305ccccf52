// SPDX-License-Identifier: GPL-2.0-or-later
// Proves that the cross-built Windows prefix works end to end under Wine: Poppler's core renders
// a page, DCMTK writes and re-reads a file through a UTF-16 name, oficonv converts Latin-1, and
// dcmnet reports a refused association as an error.
//
//   windows_smoke.exe <report.pdf> <poppler data dir> <output dir> <closed TCP port>
//
// Writes <output dir>/page1.ppm and "<output dir>/Müller Jürgen.dcm"; exit code 0 only when
// every check holds.
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <SplashOutputDev.h>
#include <Stream.h>
#include <splash/SplashBitmap.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcspchrs.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/ofstd/ofstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void check(bool ok, const std::string &what) {
  if (!ok) throw std::runtime_error(what);
  std::printf("ok: %s\n", what.c_str());
}

void check(const OFCondition &condition, const std::string &what) {
  check(condition.good(), what + (condition.good() ? "" : std::string(": ") + condition.text()));
}

std::vector<char> read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void render_first_page(const std::filesystem::path &pdf, const char *data_dir,
                       const std::filesystem::path &ppm) {
  globalParams = std::make_unique<GlobalParams>(data_dir);
  // Loaded from memory: Poppler's own file opening is narrow-character on Windows.
  const std::vector<char> bytes = read_file(pdf);
  // PDFDoc owns the stream it is given; the bytes outlive both.
  PDFDoc doc(new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull)));
  check(doc.isOk(), "Poppler opens " + pdf.filename().string());

  SplashColor paper = {255, 255, 255};
  SplashOutputDev out(splashModeRGB8, 4, false, paper);
  out.startDoc(&doc);
  doc.displayPage(&out, 1, 144, 144, 0, true, false, false);
  SplashBitmap *bitmap = out.getBitmap();
  check(bitmap->getWidth() == 1190 && bitmap->getHeight() == 1684, "page 1 is A4 at 144 dpi");

  std::ofstream file(ppm, std::ios::binary);
  file << "P6\n" << bitmap->getWidth() << ' ' << bitmap->getHeight() << "\n255\n";
  for (int y = 0; y < bitmap->getHeight(); ++y) {
    const auto *row = reinterpret_cast<const char *>(bitmap->getDataPtr() + y * bitmap->getRowSize());
    file.write(row, 3 * bitmap->getWidth());
  }
  check(file.good(), "page written as " + ppm.filename().string());
  globalParams.reset();
}

void write_and_read_dicom(const std::filesystem::path &file) {
  const char *name_utf8 = "M\xC3\xBCller^J\xC3\xBCrgen";
  char uid[100];
  {
    DcmFileFormat format;
    DcmDataset *data = format.getDataset();
    data->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    data->putAndInsertString(DCM_SOPClassUID, UID_EncapsulatedPDFStorage);
    data->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
    data->putAndInsertString(DCM_PatientName, name_utf8);
    check(format.saveFile(OFFilename(file.c_str()), EXS_LittleEndianExplicit),
          "DCMTK writes through a UTF-16 file name");
  }
  check(std::filesystem::file_size(file) > 0, "the file has the non-ASCII name");
  DcmFileFormat format;
  check(format.loadFile(OFFilename(file.c_str())), "DCMTK reads it back");
  OFString name;
  format.getDataset()->findAndGetOFString(DCM_PatientName, name);
  check(name == name_utf8, "the patient name survives the round trip");
}

void convert_latin1() {
  check(DcmSpecificCharacterSet::isConversionAvailable(), "character set conversion is built in");
  DcmSpecificCharacterSet converter;
  check(converter.selectCharacterSet("ISO_IR 100", "ISO_IR 192"), "oficonv knows ISO_IR 100");
  OFString utf8;
  check(converter.convertString("M\xFCller^J\xFCrgen", utf8), "Latin-1 converts");
  check(utf8 == "M\xC3\xBCller^J\xC3\xBCrgen", "to UTF-8 (" + std::string(utf8.c_str()) + ")");
}

void refused_association(const std::string &port) {
  T_ASC_Network *network = nullptr;
  check(ASC_initializeNetwork(NET_REQUESTOR, 0, 5, &network), "dcmnet initialises");
  T_ASC_Parameters *parameters = nullptr;
  // A blocking connect (-1): with a connect timeout, DCMTK on Windows selects for writability
  // only, so a refused connection shows up as that timeout running out.
  check(ASC_createAssociationParameters(&parameters, ASC_DEFAULTMAXPDU, -1), "association parameters");
  ASC_setAPTitles(parameters, "SMOKE", "NOBODY", nullptr);
  const std::string peer = "127.0.0.1:" + port;
  ASC_setPresentationAddresses(parameters, "localhost", peer.c_str());
  const char *syntaxes[] = {UID_LittleEndianImplicitTransferSyntax};
  ASC_addPresentationContext(parameters, 1, UID_VerificationSOPClass, syntaxes, 1);

  T_ASC_Association *association = nullptr;
  const OFCondition result = ASC_requestAssociation(network, parameters, &association);
  // Once an association object exists it owns the parameters.
  if (association)
    ASC_destroyAssociation(&association);
  else
    ASC_destroyAssociationParameters(&parameters);
  ASC_dropNetwork(&network);
  check(result.bad(), "a closed port is refused (" + std::string(result.text()) + ")");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: windows_smoke <pdf> <poppler data dir> <output dir> <closed port>\n");
    return 2;
  }
  OFStandard::initializeNetwork();
  try {
    const std::filesystem::path output = argv[3];
    render_first_page(argv[1], argv[2], output / "page1.ppm");
    write_and_read_dicom(output / L"M\u00fcller J\u00fcrgen.dcm");
    convert_latin1();
    refused_association(argv[4]);
  } catch (const std::exception &error) {
    std::printf("FAILED: %s\n", error.what());
    OFStandard::shutdownNetwork();
    return 1;
  }
  OFStandard::shutdownNetwork();
  std::printf("all checks passed\n");
  return 0;
}
