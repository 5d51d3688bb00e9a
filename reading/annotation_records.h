#pragma once

#include <map>
#include <string>
#include <vector>

// Keys iterate in ascending byte order, so the Python dictionaries made from a
// record list their keys alphabetically.
using AnnotationRecord = std::map<std::string, std::string>;
using AnnotationList = std::vector<AnnotationRecord>;
using AnnotationsByType = std::map<std::string, AnnotationList>;
