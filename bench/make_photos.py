"""Makes the 24-megapixel job photos (and a 1.2-megapixel PNG) from the bundled sample: scaled up, so
they have a photograph's smooth tones and edges.
  make_photos.py SOURCE DIRECTORY            the job's photo24.jpg, photo24.png and photo1.png
  make_photos.py SOURCE DIRECTORY COUNT      COUNT 24-megapixel PNGs, batchNN.png, each with a cast
                                             of its own"""
import sys
from multiprocessing import Pool

from PIL import Image


def large(source):
    return Image.open(source).convert("RGB").resize((4000, 6000), Image.LANCZOS)


def batch_photo(job):
    source, directory, index = job
    cast = index % 9 - 4
    # Red and blue pulled apart by a few percent, as a light's colour does.
    gains = (1 + 0.03 * cast, 1, 1 - 0.03 * cast)
    bands = [band.point(lambda v, g=g: min(255, int(v * g + 0.5)))
             for band, g in zip(large(source).split(), gains)]
    Image.merge("RGB", bands).save("%s/batch%02d.png" % (directory, index), compress_level=6)


source, directory = sys.argv[1], sys.argv[2]
if len(sys.argv) > 3:
    with Pool() as pool:
        pool.map(batch_photo, [(source, directory, i) for i in range(int(sys.argv[3]))])
else:
    picture = large(source)
    picture.save(directory + "/photo24.jpg", quality=92)
    picture.save(directory + "/photo24.png", compress_level=6)
    picture.resize((900, 1350), Image.LANCZOS).save(directory + "/photo1.png", compress_level=6)
