#include "python/interpreter_lock.h"
#include "python/path_argument.h"
#include "python/record_conversion.h"
#include "python/registration.h"
#include "reading/annotation_reading.h"

namespace {

using quorin::python::AllResult;
using quorin::python::ListResult;
using quorin::python::RecordResult;

using quorin::python::PathArgument;

// A path form, bound with the result type that converts it. The file is read
// and parsed without the interpreter lock, so that other Python threads run
// meanwhile (and are not held up by a file on a slow device); the records
// become Python objects under it.
template <typename Result, typename Records, Records (*reader)(const std::string&)>
Result Read(const PathArgument& path) {
  return quorin::python::WithoutInterpreterLock([&] { return Result{reader(path.bytes)}; });
}

template <AnnotationRecord (*reader)(const std::string&)>
constexpr auto kRecordReader = &Read<RecordResult, AnnotationRecord, reader>;
template <AnnotationList (*reader)(const std::string&)>
constexpr auto kListReader = &Read<ListResult, AnnotationList, reader>;

}  // namespace

// No argument names are declared: the parameters are positional only.
void RegisterReadingFunctions(pybind11::module_& module) {
  module.def("parse_image_information", kRecordReader<ParseImageInformation>,
             "Parse image information from an XML file at the given path.");
  module.def("parse_user_information", kRecordReader<ParseUserInformation>,
             "Parse user information from an XML file at the given path.");
  module.def("parse_rectangle_annotations", kListReader<ParseRectangleAnnotations>,
             "Parse rectangle annotations from an XML file at the given path.");
  module.def("parse_line_annotations", kListReader<ParseLineAnnotations>,
             "Parse line annotations from an XML file at the given path.");
  module.def("parse_polygon_annotations", kListReader<ParsePolygonAnnotations>,
             "Parse polygon annotations from an XML file at the given path.");
  module.def("parse_circle_annotations", kListReader<ParseCircleAnnotations>,
             "Parse circle annotations from an XML file at the given path.");
  module.def("parse_freehand_contour_annotations",
             kListReader<ParseFreehandContourAnnotations>,
             "Parse freehand contour annotations from an XML file at the given path.");
  module.def("parse_ruler_annotations", kListReader<ParseRulerAnnotations>,
             "Parse ruler annotations from an XML file at the given path.");
  module.def("parse_ellipse_annotations", kListReader<ParseEllipseAnnotations>,
             "Parse ellipse annotations from an XML file at the given path.");
  module.def("parse_text_annotations", kListReader<ParseTextAnnotations>,
             "Parse text annotations from an XML file at the given path.");
  module.def("parse_label_list", kListReader<ParseLabelList>,
             "Parse label list from an XML file at the given path.");
  module.def("get_all_annotations", &Read<AllResult, AnnotationsByType, GetAllAnnotations>,
             "Get all annotations from an XML file at the given path.");
}
