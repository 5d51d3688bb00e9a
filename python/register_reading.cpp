#include <cxxabi.h>

#include <chrono>
#include <optional>

#include "python/interpreter_lock.h"
#include "python/path_argument.h"
#include "python/record_conversion.h"
#include "python/registration.h"
#include "reading/annotation_reading.h"
#include "reading/internal/annotation_kinds.h"
#include "reading/internal/document_loading.h"

namespace {

using quorin::python::ConversionAsRead;
using quorin::python::ConvertedAll;
using quorin::python::ConvertedList;
using quorin::python::ConvertedRecords;
using quorin::python::InterpreterLockReturns;
using quorin::python::ListResult;
using quorin::python::PathArgument;
using quorin::python::RecordResult;
using quorin::python::WithoutInterpreterLock;
using quorin::reading::DocumentForReading;
using quorin::reading::FlatAnnotations;
using quorin::reading::Kind;
using quorin::reading::PieceReader;

// A path form, bound with the result type that converts it. The file is read
// and parsed without the interpreter lock, so that other Python threads run
// meanwhile (and are not held up by a file on a slow device); the records
// become Python objects under it.
template <typename Result, typename Records, Records (*reader)(const std::string&)>
Result Read(const PathArgument& path) {
  return WithoutInterpreterLock([&] {
    quorin::core::GiveDroppedResultsBack();
    return Result{reader(path.bytes)};
  });
}

template <AnnotationRecord (*reader)(const std::string&)>
constexpr auto kRecordReader = &Read<RecordResult, AnnotationRecord, reader>;

// The annotation readers read flat records, which point into the file's
// texts, without the lock; under it they become Python objects; the texts
// and the records go without it again. Meanwhile the result is held as a
// plain reference: a thread that Python ends as it takes the lock back (the
// interpreter's exit) must not release Python objects.
//
// A file is read in pieces where it can be (PieceReader), and loaded whole
// where it cannot: what the pieces gave is then dropped first.
struct FileTexts {
  std::optional<PieceReader> pieces;
  std::optional<DocumentForReading> loaded;

  PieceReader& ReadInPieces(const std::string& path) {
    return pieces.emplace(path, &quorin::reading::ReadersReadElementNamed);
  }

  pugi::xml_document& LoadWhole(const std::string& path) {
    loaded.emplace(path, quorin::reading::LoadingAgain(), *pieces);
    pieces.reset();
    return loaded->document();
  }

  void Release() {
    pieces.reset();
    loaded.reset();
  }
};

template <typename Converted, typename Object>
Converted FreedWithoutTheLock(Object converted, FileTexts& texts, FlatAnnotations& flat) {
  return Converted{quorin::python::HeldWithoutInterpreterLock(std::move(converted), [&] {
    flat = FlatAnnotations();
    texts.Release();
    quorin::core::GiveFreedMemoryBack();
  })};
}

template <Kind kind>
ConvertedList ReadKind(const PathArgument& path) {
  FileTexts texts;
  FlatAnnotations flat;
  const bool on_main_thread = quorin::python::OnMainThread();
  WithoutInterpreterLock([&](InterpreterLockReturns& lock) {
    const quorin::python::SignalsChecked signals(on_main_thread, lock);
    quorin::core::GiveDroppedResultsBack();
    if (quorin::reading::ReadKindFlat(kind, texts.ReadInPieces(path.bytes), flat)) return;
    flat = FlatAnnotations();
    quorin::reading::ReadKindFlat(kind, texts.LoadWhole(path.bytes), flat);
  });
  return FreedWithoutTheLock<ConvertedList>(ConvertedRecords(flat.kinds.front()), texts, flat);
}

// sys.getswitchinterval, taken when the module is imported.
PyObject* switch_interval_getter = nullptr;

// A thread that runs Python gives the lock up when another asks for it, but
// only after the switch interval. A call that waits longer than half of it
// for a batch makes the rest of its objects at the end rather than wait once
// per batch. Under the lock.
std::chrono::duration<double> PatienceForTheLock() {
  auto seconds =
      pybind11::reinterpret_steal<pybind11::object>(PyObject_CallNoArgs(switch_interval_getter));
  if (!seconds) throw pybind11::error_already_set();
  const double interval = PyFloat_AsDouble(seconds.ptr());
  if (interval == -1.0 && PyErr_Occurred()) throw pybind11::error_already_set();
  return std::chrono::duration<double>(interval / 2);
}

// Its result is as large as the file: the nodes go as the walk reads them,
// and the records become objects as it goes, under the lock, while their
// texts are still in the cache (ConversionAsRead). The switch interval is
// read at the first batch: a file too small for one pays nothing for it, and
// what the program last set holds for each call.
ConvertedAll ReadEveryKind(const PathArgument& path) {
  FileTexts texts;
  FlatAnnotations flat;
  ConversionAsRead conversion(flat);
  std::optional<std::chrono::duration<double>> patience;
  const bool on_main_thread = quorin::python::OnMainThread();
  try {
    WithoutInterpreterLock([&](InterpreterLockReturns& lock) {
      const quorin::python::SignalsChecked signals(on_main_thread, lock);
      quorin::core::GiveDroppedResultsBack();
      const quorin::reading::RecordsComplete complete = [&] {
        if (!conversion.Going()) return;
        const auto waited = lock.With([&] {
          if (!patience) patience = PatienceForTheLock();
          conversion.TakeNew();
        });
        if (waited > *patience) conversion.Stop();
      };
      if (quorin::reading::ReadEveryKindFlat(texts.ReadInPieces(path.bytes), flat, complete)) {
        return;
      }
      lock.With([&] { conversion.Discard(); });
      flat = FlatAnnotations();
      quorin::reading::ReadEveryKindFlat(texts.LoadWhole(path.bytes), flat, complete);
    });
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    conversion.Discard();
    throw;
  }
  return FreedWithoutTheLock<ConvertedAll>(conversion.Finish(), texts, flat);
}

}  // namespace

// No argument names are declared: the parameters are positional only.
void RegisterReadingFunctions(pybind11::module_& module) {
  pybind11::object getter = pybind11::module_::import("sys").attr("getswitchinterval");
  switch_interval_getter = getter.release().ptr();
  module.def("parse_image_information", kRecordReader<ParseImageInformation>,
             "Parse image information from an XML file at the given path.");
  module.def("parse_user_information", kRecordReader<ParseUserInformation>,
             "Parse user information from an XML file at the given path.");
  module.def("parse_rectangle_annotations", &ReadKind<Kind::kRectangle>,
             "Parse rectangle annotations from an XML file at the given path.");
  module.def("parse_line_annotations", &ReadKind<Kind::kLine>,
             "Parse line annotations from an XML file at the given path.");
  module.def("parse_polygon_annotations", &ReadKind<Kind::kPolygon>,
             "Parse polygon annotations from an XML file at the given path.");
  module.def("parse_circle_annotations", &ReadKind<Kind::kCircle>,
             "Parse circle annotations from an XML file at the given path.");
  module.def("parse_freehand_contour_annotations", &ReadKind<Kind::kFreehandContour>,
             "Parse freehand contour annotations from an XML file at the given path.");
  module.def("parse_ruler_annotations", &ReadKind<Kind::kRuler>,
             "Parse ruler annotations from an XML file at the given path.");
  module.def("parse_ellipse_annotations", &ReadKind<Kind::kEllipse>,
             "Parse ellipse annotations from an XML file at the given path.");
  module.def("parse_text_annotations", &ReadKind<Kind::kText>,
             "Parse text annotations from an XML file at the given path.");
  module.def("parse_label_list", &Read<ListResult, AnnotationList, ParseLabelList>,
             "Parse label list from an XML file at the given path.");
  module.def("get_all_annotations", &ReadEveryKind,
             "Get all annotations from an XML file at the given path.");
}
