#ifndef AtlasFileNames_h
#define AtlasFileNames_h

// Names of the images of an atlas directory: the template "template" + EXT
// and the priors "1" + EXT, "2" + EXT, ... numbered from 1 without gaps,
// where EXT is one of ".mha", ".nii.gz" and ".nii" for the whole atlas.
// The template decides: the first of template.mha, template.nii.gz and
// template.nii that exists gives EXT, so ".mha" wins when an atlas is there
// in more than one format.

#include <string>
#include <vector>

// EXT of the atlas in directory (a plain prefix: it ends in "/"); ".mha"
// when there is no template in any of the formats.
std::string AtlasImageExtension(const std::string & directory);

// directory + "template" + EXT.
std::string AtlasTemplateFileName(const std::string & directory);

// The prior files directory + k + EXT for k = 1, 2, ... up to the first
// number without one. An atlas whose prior list would mix formats (a number
// that has no EXT file but a file in one of the other formats) is refused
// with itk::ExceptionObject naming the template and that file, rather than
// silently ending the list there.
std::vector<std::string> AtlasPriorFileNames(const std::string & directory);

// The number of tissue priors in directory: every prior file but the last,
// the background. 0 when that cannot be told (fewer than two priors, or an
// atlas that mixes formats).
unsigned int AtlasTissuePriorCount(const std::string & directory);

#endif
