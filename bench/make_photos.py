"""Makes the 24-megapixel job photos (and a 1.2-megapixel PNG) from the bundled sample: scaled up, so
they have a photograph's smooth tones and edges."""
import sys

from PIL import Image

source, directory = sys.argv[1], sys.argv[2]
picture = Image.open(source).convert("RGB").resize((4000, 6000), Image.LANCZOS)
picture.save(directory + "/photo24.jpg", quality=92)
picture.save(directory + "/photo24.png", compress_level=6)
picture.resize((900, 1350), Image.LANCZOS).save(directory + "/photo1.png", compress_level=6)
