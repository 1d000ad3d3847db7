#ifndef BidsTestDataset_h
#define BidsTestDataset_h

// A small BIDS dataset made from two phantom heads, for the tests of
// quenra-bids and the one-node SLURM check (scripts/test-slurm):
//   FOLDER/ph1, FOLDER/ph2: the phantoms (seeds 1 and 2, small), with the
//     atlas FOLDER/ph1/atlas named by its atlas.txt;
//   FOLDER/ds: sub-01 with sessions 1 (phantom 1) and 2 (phantom 2), and
//     sub-02 without sessions (phantom 1 stored with its voxel axes in
//     another order), each with a T1w and a T2w scan. The T1w scan of
//     sub-01 session 1 has an sform (code 2) half a voxel off its qform, as
//     scans that other tools have processed can have.

#include "ReadImage.h"
#include "PhantomFiles.h"

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkOrientImageFilter.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

namespace quenra_test
{

struct BidsTestScan
{
  std::string folder;    // below the dataset, e.g. sub-01/ses-1
  std::string key;       // e.g. sub-01_ses-1
  int         phantom;   // 1 or 2
  bool        reordered; // voxel axes stored in another order
};

inline std::vector<BidsTestScan>
BidsTestScans()
{
  return { { "sub-01/ses-1", "sub-01_ses-1", 1, false },
           { "sub-01/ses-2", "sub-01_ses-2", 2, false },
           { "sub-02", "sub-02", 1, true } };
}

// The same head stored with the voxel axes in another order (anterior,
// superior, left): the physical space is unchanged, only the header's
// orientation tells a reader where each axis points.
template <class TImage>
typename TImage::Pointer
StoredInAnotherOrder(const TImage * image)
{
  auto orient = itk::OrientImageFilter<TImage, TImage>::New();
  orient->SetInput(image);
  orient->UseImageDirectionOn();
  orient->SetDesiredCoordinateOrientation(itk::SpatialOrientation::ITK_COORDINATE_ORIENTATION_ASL);
  orient->Update();
  return orient->GetOutput();
}

inline void
WriteTextFile(const std::string & path, const std::string & text)
{
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out)
  {
    throw std::runtime_error("cannot write " + path);
  }
}

inline void
MakeFolder(const std::string & path)
{
  std::string built;
  std::istringstream parts(path);
  std::string        part;
  while (std::getline(parts, part, '/'))
  {
    built += (built.empty() && path[0] != '/' ? "" : "/") + part;
    if (!part.empty() && ::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST)
    {
      throw std::runtime_error("cannot make " + built);
    }
  }
}

// Sets the sform of a gzip-compressed NIfTI-1 file to its qform's placement
// moved by shift mm along x, with sform code 2 (aligned to another image).
inline void
ShiftSform(const std::string & file, float shift)
{
  std::string data;
  gzFile      in = ::gzopen(file.c_str(), "rb");
  if (in == nullptr)
  {
    throw std::runtime_error("cannot read " + file);
  }
  char buffer[1 << 16];
  int  read = 0;
  while ((read = ::gzread(in, buffer, sizeof(buffer))) > 0)
  {
    data.append(buffer, static_cast<std::size_t>(read));
  }
  ::gzclose(in);
  if (data.size() < 352)
  {
    throw std::runtime_error(file + " is not a NIfTI-1 file");
  }
  const short code = 2;
  std::memcpy(&data[254], &code, sizeof(code));
  float x = 0.0f;
  std::memcpy(&x, &data[280 + 12], sizeof(x)); // srow_x[3]
  x += shift;
  std::memcpy(&data[280 + 12], &x, sizeof(x));
  gzFile out = ::gzopen(file.c_str(), "wb");
  if (out == nullptr || ::gzwrite(out, data.data(), static_cast<unsigned>(data.size())) != static_cast<int>(data.size()) ||
      ::gzclose(out) != Z_OK)
  {
    throw std::runtime_error("cannot write " + file);
  }
}

// Writes the phantoms and the dataset into folder (which must exist).
inline void
MakeBidsTestDataset(const std::string & folder)
{
  using FloatImage = itk::Image<float, 3>;
  const phantom::PhantomSettings settings = phantom::SettingsForSize("small");
  std::ostringstream             quiet;
  for (int seed = 1; seed <= 2; ++seed)
  {
    const phantom::PhantomData data = phantom::GeneratePhantom(static_cast<uint32_t>(seed), settings);
    phantom::WritePhantomFiles(folder + "/ph" + std::to_string(seed), data, settings, quiet);
  }
  WriteTextFile(folder + "/ph1/atlas/atlas.txt", "1 WM\n2 GM\n3 CSF\n4 background\n");

  const std::string ds = folder + "/ds";
  MakeFolder(ds);
  WriteTextFile(ds + "/dataset_description.json",
                "{\n  \"Name\": \"QUENRA phantom heads\",\n  \"BIDSVersion\": \"1.8.0\",\n  \"DatasetType\": \"raw\",\n"
                "  \"License\": \"CC0\",\n  \"Authors\": [\"QUENRA tests\"]\n}\n");
  WriteTextFile(ds + "/README", "Synthetic heads made by quenra-phantom for the tests of quenra-bids.\n");
  WriteTextFile(ds + "/participants.tsv", "participant_id\nsub-01\nsub-02\n");
  WriteTextFile(ds + "/participants.json", "{\"participant_id\": {\"Description\": \"subject label\"}}\n");
  for (const BidsTestScan & scan : BidsTestScans())
  {
    MakeFolder(ds + "/" + scan.folder + "/anat");
    const std::string phantom = folder + "/ph" + std::to_string(scan.phantom);
    for (const std::string contrast : { "T1w", "T2w" })
    {
      auto image = ReadImageFile<FloatImage>(phantom + (contrast == "T1w" ? "/subject_t1.mha" : "/subject_t2.mha"));
      if (scan.reordered)
      {
        image = StoredInAnotherOrder<FloatImage>(image);
      }
      const std::string stem = ds + "/" + scan.folder + "/anat/" + scan.key + "_" + contrast;
      auto              writer = itk::ImageFileWriter<FloatImage>::New();
      writer->SetInput(image);
      writer->SetFileName(stem + ".nii.gz");
      writer->Update();
      if (scan.key == "sub-01_ses-1" && contrast == "T1w")
      {
        ShiftSform(stem + ".nii.gz", 1.0f);
      }
      WriteTextFile(stem + ".json", "{\"MagneticFieldStrength\": 3, \"Manufacturer\": \"QUENRA phantom\"}\n");
    }
  }
}

} // namespace quenra_test

#endif
