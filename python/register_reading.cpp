#include <pybind11/stl.h>

#include "python/registration.h"
#include "reading/annotation_reading.h"

namespace {

template <typename Result>
using PathReader = Result (*)(const std::string&);

}  // namespace

// No argument names are declared: the parameters are positional only.
void RegisterReadingFunctions(pybind11::module_& module) {
  module.def("parse_image_information", PathReader<AnnotationRecord>(&ParseImageInformation),
             "Parse image information from an XML file at the given path.");
  module.def("parse_user_information", PathReader<AnnotationRecord>(&ParseUserInformation),
             "Parse user information from an XML file at the given path.");
  module.def("parse_rectangle_annotations", PathReader<AnnotationList>(&ParseRectangleAnnotations),
             "Parse rectangle annotations from an XML file at the given path.");
  module.def("parse_line_annotations", PathReader<AnnotationList>(&ParseLineAnnotations),
             "Parse line annotations from an XML file at the given path.");
  module.def("parse_polygon_annotations", PathReader<AnnotationList>(&ParsePolygonAnnotations),
             "Parse polygon annotations from an XML file at the given path.");
  module.def("parse_circle_annotations", PathReader<AnnotationList>(&ParseCircleAnnotations),
             "Parse circle annotations from an XML file at the given path.");
  module.def("parse_freehand_contour_annotations",
             PathReader<AnnotationList>(&ParseFreehandContourAnnotations),
             "Parse freehand contour annotations from an XML file at the given path.");
  module.def("parse_ruler_annotations", PathReader<AnnotationList>(&ParseRulerAnnotations),
             "Parse ruler annotations from an XML file at the given path.");
  module.def("parse_ellipse_annotations", PathReader<AnnotationList>(&ParseEllipseAnnotations),
             "Parse ellipse annotations from an XML file at the given path.");
  module.def("parse_text_annotations", PathReader<AnnotationList>(&ParseTextAnnotations),
             "Parse text annotations from an XML file at the given path.");
  module.def("parse_label_list", PathReader<AnnotationList>(&ParseLabelList),
             "Parse label list from an XML file at the given path.");
  module.def("get_all_annotations", PathReader<AnnotationsByType>(&GetAllAnnotations),
             "Get all annotations from an XML file at the given path.");
}
