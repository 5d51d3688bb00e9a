// A native program built against the installed package: it loads a file,
// reads it in both forms, builds its COCO document and writes the file's
// text again.
#include <iostream>
#include <string>

#include <coco/coco_export.h>
#include <reading/annotation_reading.h>
#include <writing/annotation_writing.h>

int main(int argc, char** argv) {
  // A wrong call ends with 2, so that a script can tell it from a failed check, which ends with 1.
  if (argc != 2) {
    std::cerr << "usage: quorin_consumer ANNOTATION_XML\n";
    return 2;
  }
  const std::string path = argv[1];
  const pugi::xml_document document = LoadXml(path);
  const AnnotationList from_document = ParseRectangleAnnotations(document);
  const AnnotationList from_path = ParseRectangleAnnotations(path);
  const AnnotationRecord image = ParseImageInformation(path);
  const nlohmann::ordered_json coco = BuildCOCODocument(document);
  AnnotationContents contents{image,
                              ParseUserInformation(document),
                              ParseLabelList(document),
                              ParseMask(document),
                              {{"Rectangle", from_path[0]}}};
  const pugi::xml_document written = BuildAnnotationDocument(contents);

  // The corners (1,2), (3,2), (3,4) and (1,4) bound a square of side 2, hence the area 4.0. The
  // last condition is the round trip: the rectangles read back from the built document must equal
  // those that were read from the file.
  const bool ok = from_document.size() == 1 && from_document == from_path &&
                  from_path[0].at("points") == "1,2,3,2,3,4,1,4" &&
                  image.at("file_name") == "consumer.png" &&
                  coco["annotations"][0]["area"].get<double>() == 4.0 &&
                  ParseRectangleAnnotations(written) == from_path;
  // LoadXml prints the path without a line end, so the verdict begins with one to stand on its own
  // line.
  std::cout << "\n" << (ok ? "consumer ok" : "consumer FAILED") << std::endl;
  return ok ? 0 : 1;
}
