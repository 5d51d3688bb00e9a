"""Trains a small MONAI U-Net on the label masks that the data set builder
draws, and reports Dice per category on the val split.

    pip install ".[train]"
    python examples/train_segmentation.py scans --out runs/segmentation --steps 300

1. One build reads the folder once and writes a COCO data set with a
   patient-level split (train 0.8, val 0.2) and, beside it, one semantic label
   mask per image (each pixel the category id, 0 for background).
2. A 2-D U-Net learns the masks of the train split for ``--steps`` steps.
3. Dice per category on the val split, from MONAI's own metric.
"""

import argparse
import json
import os
import random
from pathlib import Path

import numpy as np
import torch
from monai.losses import DiceCELoss
from monai.metrics import DiceMetric
from monai.networks.nets import UNet
from PIL import Image
from quorin_dataset import build_coco

SIDE = 256  # images and masks are scaled to this square for the network


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", help="the annotation files, with each image beside its file")
    parser.add_argument(
        "--out", default="runs/segmentation", help="where the data set, masks and model go"
    )
    parser.add_argument("--steps", type=int, default=300, help="training steps (default 300)")
    parser.add_argument("--batch", type=int, default=8, help="images per step (default 8)")
    parser.add_argument("--seed", type=int, default=0)
    return parser.parse_args()


def build(folder: str, out: Path, seed: int):
    report = build_coco(
        [folder],
        out / "coco.json",
        split="train=0.8,val=0.2",
        seed=seed,
        check_images=True,
        image_root=folder,
        formats="coco,masks",
        dataset_dir=out,
        progress=False,
    )
    for name, split in report.splits.items():
        print(f"{name}: {split.images} images, {split.annotations} annotations")
    return report


def mask_of(out: Path, split: str, image: dict) -> Path:
    """The semantic mask that the build drew for one image entry of a split."""
    return out / "masks" / split / Path(image["file_name"]).with_suffix(".png")


def load(report, out: Path, split: str, root: str) -> tuple[torch.Tensor, torch.Tensor]:
    dataset = json.loads(Path(report.splits[split].output).read_text(encoding="utf-8"))
    images, masks = [], []
    for image in dataset["images"]:
        with Image.open(os.path.join(root, image["file_name"])) as picture:
            grey = picture.convert("L").resize((SIDE, SIDE), Image.BILINEAR)
        with Image.open(mask_of(out, split, image)) as mask:
            labels = mask.resize((SIDE, SIDE), Image.NEAREST)
        images.append(np.asarray(grey, dtype=np.float32) / 255)
        masks.append(np.asarray(labels, dtype=np.int64))
    return torch.from_numpy(np.stack(images))[:, None], torch.from_numpy(np.stack(masks))[:, None]


def main() -> None:
    arguments = parse_arguments()
    torch.manual_seed(arguments.seed)
    out = Path(arguments.out)
    out.mkdir(parents=True, exist_ok=True)
    report = build(arguments.folder, out, arguments.seed)
    categories = list(report.per_category)
    classes = len(categories) + 1  # and the background
    train_images, train_masks = load(report, out, "train", arguments.folder)
    val_images, val_masks = load(report, out, "val", arguments.folder)

    model = UNet(
        spatial_dims=2,
        in_channels=1,
        out_channels=classes,
        channels=(16, 32, 64, 128),
        strides=(2, 2, 2),
    )
    loss_function = DiceCELoss(to_onehot_y=True, softmax=True)
    optimizer = torch.optim.Adam(model.parameters(), lr=2e-3)
    order = random.Random(arguments.seed)
    model.train()
    for step in range(1, arguments.steps + 1):
        chosen = order.sample(range(len(train_images)), min(arguments.batch, len(train_images)))
        loss = loss_function(model(train_images[chosen]), train_masks[chosen])
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        if step == 1 or step % 25 == 0 or step == arguments.steps:
            print(f"step {step}/{arguments.steps}: loss {loss.item():.3f}")
    torch.save(model.state_dict(), out / "unet.pt")

    model.eval()
    with torch.no_grad():
        predicted = model(val_images).argmax(dim=1, keepdim=True)
    metric = DiceMetric(include_background=False, reduction="mean_batch", ignore_empty=True)
    one_hot = torch.nn.functional.one_hot
    metric(
        one_hot(predicted[:, 0], classes).permute(0, 3, 1, 2),
        one_hot(val_masks[:, 0], classes).permute(0, 3, 1, 2),
    )
    for name, dice in zip(categories, metric.aggregate().tolist(), strict=True):
        print(f"val Dice {name}: {dice:.3f}")


if __name__ == "__main__":
    main()
